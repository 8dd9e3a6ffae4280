import { RotateCcw, Sparkles } from "lucide-react";
import type { UpdateStatus } from "./updateStatus";

export interface SidebarNoticesProps {
  update: UpdateStatus;
  /** The running version when it is newer than the last one whose notes were seen. */
  whatsNewVersion: string | null;
  onInstall: () => void;
  onOpenWhatsNew: () => void;
}

/** The sidebar's update notice, or else its What's new notice. */
export function SidebarNotices({ update, whatsNewVersion, onInstall, onOpenWhatsNew }: SidebarNoticesProps) {
  if (update.kind === "ready" || update.kind === "installing") {
    const installing = update.kind === "installing";
    return (
      <button type="button" className="sidebar-notice" disabled={installing} onClick={onInstall}>
        <RotateCcw aria-hidden="true" size={16} className={installing ? "spinning" : undefined} />
        <span>
          <strong>{installing ? "Installing…" : "Restart to update"}</strong>
          <span className="muted">Tavolk {update.version} is ready</span>
        </span>
      </button>
    );
  }
  if (whatsNewVersion === null) return null;
  return (
    <button type="button" className="sidebar-notice" onClick={onOpenWhatsNew}>
      <Sparkles aria-hidden="true" size={16} />
      <span>
        <strong>What's new</strong>
        <span className="muted">in Tavolk {whatsNewVersion}</span>
      </span>
    </button>
  );
}
