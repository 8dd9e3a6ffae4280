import { FileJson, FileSpreadsheet, FolderOpen } from "lucide-react";
import { useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { useHostServices } from "../backend/HostServicesContext";
import { errorMessage } from "../backend/errors";
import type { ExportFormat, JsonValue } from "../backend/types";
import { formatNumber } from "../format/format";
import type { Cell } from "./consoleOutput";

export type ExportClient = Pick<BackendClient, "exportResults" | "exportJson">;

/** What is exported: a grid of displayed rows, or a JSON value. */
export type ExportSource = { columns: string[]; rows: Cell[][] } | { value: JsonValue };

export interface ExportToolsProps {
  client: ExportClient;
  source: ExportSource;
}

const ICON = 14;

/**
 * The CSV and JSON export buttons for what is displayed. The back end writes
 * the file under Downloads/Tavolk and answers its path; in the desktop host a
 * link then shows the file in its folder.
 */
export function ExportTools({ client, source }: ExportToolsProps) {
  const host = useHostServices();
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // One export at a time, also for two clicks within the same frame.
  const running = useRef(false);

  const start = (format: ExportFormat) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setSaved(null);
    setError(null);
    const request =
      "value" in source
        ? client.exportJson(source.value)
        : client.exportResults(format, source.columns, source.rows);
    request
      .then(setSaved, (failure: unknown) => {
        setError(errorMessage(failure));
      })
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  };

  const reveal = (path: string) => {
    host.revealFile?.(path).catch((failure: unknown) => {
      setError(errorMessage(failure));
    });
  };

  const rowCount = "rows" in source ? formatNumber(source.rows.length) : null;
  // Busy rather than disabled while an export runs: the pressed button keeps
  // focus, where a disabled one would hand it to the console's editor.
  return (
    <div className="export-tools">
      {rowCount !== null && (
        <button
          type="button"
          className="small"
          title={`Export ${rowCount} displayed rows as CSV`}
          aria-disabled={busy}
          onClick={() => {
            start("csv");
          }}
        >
          <FileSpreadsheet size={ICON} aria-hidden="true" /> CSV
        </button>
      )}
      <button
        type="button"
        className="small"
        title={rowCount !== null ? `Export ${rowCount} displayed rows as JSON` : "Export displayed results as JSON"}
        aria-disabled={busy}
        onClick={() => {
          start("json");
        }}
      >
        <FileJson size={ICON} aria-hidden="true" /> JSON
      </button>
      {saved !== null &&
        (host.inHost ? (
          <button
            type="button"
            className="link-button"
            title={saved}
            onClick={() => {
              reveal(saved);
            }}
          >
            <FolderOpen size={ICON} aria-hidden="true" /> Saved in Downloads/Tavolk
          </button>
        ) : (
          <span className="note">Downloaded</span>
        ))}
      {error !== null && (
        <span className="export-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}
