import { useState } from "react";
import type { BackupSummary } from "../backend/types";

export interface RecoveryBackupListProps {
  backups: BackupSummary[];
  busy: boolean;
  onRecover: (id: string) => void;
}

export function recoveryBackupLabel(backup: BackupSummary): string {
  const created = new Date(backup.created_at).toLocaleString();
  return `${created} · ${backup.source_version ?? "Before version tracking"}`;
}

/** The verified backups the profile can be recovered from, one to choose. */
export function RecoveryBackupList({ backups, busy, onRecover }: RecoveryBackupListProps) {
  const [chosen, setChosen] = useState<string | null>(null);
  return (
    <section className="recovery-backups" aria-labelledby="recovery-backups-heading">
      <h2 id="recovery-backups-heading">Recover from a local backup</h2>
      <p>
        Choose a verified copy. The current files will be preserved before recovery. Automatic
        connections and app statistics sharing will be turned off.
      </p>
      <div role="radiogroup" aria-labelledby="recovery-backups-heading" className="backup-choices">
        {backups.map((backup) => (
          <label key={backup.id} className="backup-choice">
            <input
              type="radio"
              name="recovery-backup"
              value={backup.id}
              checked={chosen === backup.id}
              disabled={busy}
              onChange={() => {
                setChosen(backup.id);
              }}
            />
            <span>{recoveryBackupLabel(backup)}</span>
          </label>
        ))}
      </div>
      <button
        type="button"
        disabled={busy || chosen === null}
        onClick={() => {
          if (chosen !== null) onRecover(chosen);
        }}
      >
        Recover selected backup and restart
      </button>
    </section>
  );
}
