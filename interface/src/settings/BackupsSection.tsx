import { FolderOpen, Plus, RotateCcw } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { HostServices } from "../backend/hostServices";
import type { BackupStatus, BackupSummary } from "../backend/types";
import { collectInterfaceState } from "../state/localState";
import { RECENT_BACKUPS, REASON_LABELS, backupLine } from "./backups";
import { RestoreDialog } from "./RestoreDialog";

export type BackupsClient = Pick<
  BackendClient,
  | "settingsBackupStatus"
  | "createSettingsBackup"
  | "scheduleSettingsRestore"
  | "cancelSettingsRestore"
  | "settingsBackupPath"
>;

export interface BackupsSectionProps {
  client: BackupsClient;
  storage: Storage;
  host: Pick<HostServices, "inHost" | "restart" | "revealFile">;
}

/** Local copies of the profile: list, create, reveal, schedule a restore and cancel it. */
export function BackupsSection({ client, storage, host }: BackupsSectionProps) {
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const [restoring, setRestoring] = useState<BackupSummary | null>(null);
  const { inHost } = host;

  const load = useCallback(async () => {
    setStatus(await client.settingsBackupStatus());
  }, [client]);

  // One action at a time; each clears the last failure and reloads the status afterwards.
  const act = useCallback(
    async (action: () => Promise<void>) => {
      setBusy(true);
      setFailure(null);
      try {
        await action();
      } catch (error) {
        setFailure(errorMessage(error));
      } finally {
        setBusy(false);
      }
    },
    [],
  );

  // The first status arrives by itself; a failure to read it goes to the error box.
  useEffect(() => {
    if (!inHost) return;
    let current = true;
    client.settingsBackupStatus().then(
      (answer) => {
        if (current) setStatus(answer);
      },
      (error: unknown) => {
        if (current) setFailure(errorMessage(error));
      },
    );
    return () => {
      current = false;
    };
  }, [client, inHost]);

  const note = (
    <p className="note">
      Local copies protect connections, query history, saved queries, trusted SSH hosts, preferences and drafts.
      Passwords and telemetry consent are excluded. Database contents are not copied.
    </p>
  );
  if (!inHost) {
    return (
      <section className="settings-section" aria-labelledby="settings-backups">
        <h2 id="settings-backups">Backups &amp; recovery</h2>
        {note}
        <p className="note">Backup and restore are available in the desktop app.</p>
      </section>
    );
  }

  const pending = status?.pending === true;
  const shown = status === null ? [] : showAll ? status.backups : status.backups.slice(0, RECENT_BACKUPS);
  const reveal = (id: string) =>
    act(async () => {
      const path = await client.settingsBackupPath(id);
      if (host.revealFile === undefined) throw new Error("The file manager is not available.");
      await host.revealFile(path);
    });

  return (
    <section className="settings-section" aria-labelledby="settings-backups">
      <h2 id="settings-backups">Backups &amp; recovery</h2>
      {note}
      <div className="button-row">
        <button
          type="button"
          disabled={busy || status === null || pending}
          onClick={() => {
            void act(async () => {
              await client.createSettingsBackup(collectInterfaceState(storage), false);
              await load();
            });
          }}
        >
          <Plus aria-hidden="true" size={14} /> Create backup
        </button>
        <span className="settings-hint">A copy is also made before an upgrade or installing an update.</span>
      </div>
      {failure !== null && (
        <p className="error-box critical" role="alert">
          {failure}
        </p>
      )}
      {pending && (
        <div className="backup-pending">
          <p role="status">
            Settings restore is scheduled. Restart to apply it, or cancel to continue with the current profile.
          </p>
          <div className="button-row">
            <button
              type="button"
              className="primary"
              onClick={() => {
                void act(host.restart);
              }}
            >
              <RotateCcw aria-hidden="true" size={14} /> Restart to restore
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                void act(async () => {
                  try {
                    await client.cancelSettingsRestore();
                  } finally {
                    await load();
                  }
                });
              }}
            >
              Cancel restore
            </button>
          </div>
        </div>
      )}
      {status === null && failure === null && <p className="loading-line">Loading local backups…</p>}
      {status !== null && status.backups.length === 0 && <p className="muted">No completed backups yet.</p>}
      {shown.length > 0 && (
        <ul className="backup-list" aria-label="Local backups">
          {shown.map((backup) => (
            <li key={backup.id} className="backup-entry">
              <div className="backup-text">
                <strong>{REASON_LABELS[backup.reason]}</strong>
                <span className="muted">{backupLine(backup)}</span>
                <span className="muted">
                  {backup.compatible_0_5
                    ? "Profile uses database types recognized by 0.5.0"
                    : "Profile requires SQL Server support in Tavolk 1.0"}
                </span>
              </div>
              <button
                type="button"
                className="icon-button"
                aria-label="Reveal backup folder"
                title="Reveal backup folder"
                onClick={() => {
                  void reveal(backup.id);
                }}
              >
                <FolderOpen aria-hidden="true" size={16} />
              </button>
              <button
                type="button"
                disabled={busy || pending}
                onClick={() => {
                  setRestoring(backup);
                }}
              >
                <RotateCcw aria-hidden="true" size={14} /> Restore
              </button>
            </li>
          ))}
        </ul>
      )}
      {status !== null && status.backups.length > RECENT_BACKUPS && (
        <button
          type="button"
          className="link-button"
          onClick={() => {
            setShowAll((all) => !all);
          }}
        >
          {showAll ? "Show recent backups" : `Show all ${status.backups.length} backups`}
        </button>
      )}
      {status !== null && status.unavailable > 0 && (
        <p className="warning-text">
          {`${status.unavailable} backup(s) could not be validated. Their files are retained; restore is blocked for those copies.`}
        </p>
      )}
      <p className="note">
        Copies stay on this computer until you remove them. They can contain sensitive SQL and file paths. Restoring
        settings keeps the installed app version; you may need to enter passwords again.
      </p>
      {restoring !== null && (
        <RestoreDialog
          backup={restoring}
          onClose={() => {
            setRestoring(null);
          }}
          onRestore={() =>
            act(async () => {
              await client.scheduleSettingsRestore(restoring.id, collectInterfaceState(storage));
              await load();
              await host.restart();
            })
          }
        />
      )}
    </section>
  );
}
