import { TriangleAlert } from "lucide-react";
import { useEffect, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { BackupStatus } from "../backend/types";
import { collectInterfaceState } from "../state/localState";
import { RecoveryBackupList } from "./RecoveryBackupList";

export type RecoveryClient = Pick<
  BackendClient,
  "settingsBackupStatus" | "recoverStartupSettings" | "rollbackSettingsRestore" | "cancelSettingsRestore"
>;

export interface StartupRecoveryScreenProps {
  /** The failure that stopped start-up. */
  message: string;
  /** Whether the failed start-up had received a restore that can be rolled back. */
  canRollback: boolean;
  client: RecoveryClient;
  storage: Storage;
  restart: () => Promise<void>;
  /** Runs the start-up again, replacing this screen. */
  onTryAgain: () => void;
}

/** Replaces the whole interface when the local settings could not be prepared. */
export function StartupRecoveryScreen({
  message,
  canRollback,
  client,
  storage,
  restart,
  onTryAgain,
}: StartupRecoveryScreenProps) {
  const [failure, setFailure] = useState(message);
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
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
  }, [client]);

  // Success restarts the program, so the buttons stay disabled until it goes.
  const thenRestart = (action: () => Promise<void>) => {
    setBusy(true);
    action()
      .then(restart)
      .catch((error: unknown) => {
        setFailure(errorMessage(error));
        setBusy(false);
      });
  };

  const cancelQueuedRestore = () => {
    setBusy(true);
    client
      .cancelSettingsRestore()
      .then(onTryAgain, (error: unknown) => {
        setFailure(errorMessage(error));
      })
      .finally(() => {
        setBusy(false);
      });
  };

  return (
    <main className="recovery-screen">
      <section className="recovery-panel" aria-labelledby="recovery-heading">
        <h1 id="recovery-heading">
          <TriangleAlert aria-hidden="true" className="critical-icon" size={20} />
          Could not prepare local settings
        </h1>
        <p role="alert" className="error-box critical">
          {failure}
        </p>
        <p>Tavolk has kept the saved files and backups. Connections stay closed until recovery finishes.</p>
        <div className="button-row">
          <button type="button" className="primary" disabled={busy} onClick={onTryAgain}>
            Try again
          </button>
          {canRollback && (
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                thenRestart(() => client.rollbackSettingsRestore());
              }}
            >
              Return to previous settings and restart
            </button>
          )}
          {status?.can_cancel === true && (
            <button type="button" disabled={busy} onClick={cancelQueuedRestore}>
              Cancel queued restore
            </button>
          )}
        </div>
        {status !== null && status.backups.length > 0 && (
          <RecoveryBackupList
            backups={status.backups}
            busy={busy}
            onRecover={(id) => {
              thenRestart(() => client.recoverStartupSettings(id, collectInterfaceState(storage)));
            }}
          />
        )}
        {status !== null && status.unavailable > 0 && (
          <p className="note">{status.unavailable} invalid backup(s) are retained but cannot be restored.</p>
        )}
      </section>
    </main>
  );
}
