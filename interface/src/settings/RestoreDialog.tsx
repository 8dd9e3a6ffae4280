import { RotateCcw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { BackupSummary } from "../backend/types";
import { DialogFrame } from "../components/DialogFrame";
import { useLatest } from "../frame/useLatest";

export interface RestoreDialogProps {
  backup: BackupSummary;
  /** Schedules the restore and restarts; the dialog closes when it settles. */
  onRestore: () => Promise<void>;
  onClose: () => void;
}

/**
 * Asks before a restore is scheduled. It takes the keyboard before anything
 * else: no global shortcut may fire behind it, and nothing closes it while the
 * restore is being prepared.
 */
export function RestoreDialog({ backup, onRestore, onClose }: RestoreDialogProps) {
  const [preparing, setPreparing] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  const latestClose = useLatest(onClose);

  // Runs after the dialog frame has placed focus on its first button.
  useEffect(() => {
    cancel.current?.focus();
  }, []);

  const restore = () => {
    setPreparing(true);
    void onRestore().finally(() => {
      latestClose.current();
    });
  };

  return (
    <DialogFrame
      title="Restore settings backup?"
      closeLabel="Close restore dialog"
      busy={preparing}
      exclusive
      onClose={onClose}
      footer={
        <div className="dialog-footer">
          <button ref={cancel} type="button" disabled={preparing} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={preparing} onClick={restore}>
            <RotateCcw aria-hidden="true" size={14} /> {preparing ? "Preparing restore…" : "Restore and restart"}
          </button>
        </div>
      }
    >
      <p>
        {`Restore the local profile from ${new Date(backup.created_at).toLocaleString()}. Connections, saved queries, history, SSH trust, preferences and drafts will be replaced after restarting. A safety copy of the current profile is created first.`}
      </p>
      <p>
        Automatic connections and app statistics sharing will be turned off. Passwords stay in their current system
        storage. This does not change database contents or downgrade Tavolk.
      </p>
    </DialogFrame>
  );
}
