import { Download, RefreshCw, RotateCcw } from "lucide-react";
import type { UpdateStatus } from "./updateStatus";

/** "Restart to update" while a download is ready, else "Check for updates". */
export function UpdateButton({ status, onCheck, onInstall }: { status: UpdateStatus; onCheck: () => void; onInstall: () => void }) {
  if (status.kind === "ready") {
    return (
      <button type="button" className="primary" onClick={onInstall}>
        <RotateCcw aria-hidden="true" size={14} /> Restart to update
      </button>
    );
  }
  const working = status.kind === "checking" || status.kind === "downloading" || status.kind === "installing";
  return (
    <button type="button" disabled={working || status.kind === "off"} onClick={onCheck}>
      {status.kind === "downloading" ? (
        <Download aria-hidden="true" size={14} />
      ) : (
        <RefreshCw aria-hidden="true" size={14} className={working ? "spinning" : undefined} />
      )}{" "}
      Check for updates
    </button>
  );
}
