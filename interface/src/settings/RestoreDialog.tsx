import { RotateCcw, X } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import type { BackupSummary } from "../backend/types";

export interface RestoreDialogProps {
  backup: BackupSummary;
  /** Schedules the restore and restarts; the dialog closes when it settles. */
  onRestore: () => Promise<void>;
  onClose: () => void;
}

/**
 * Asks before a restore is scheduled. It takes the keyboard before anything
 * else: no global shortcut may fire behind it, and Escape cannot interrupt a
 * restore that is being prepared.
 */
export function RestoreDialog({ backup, onRestore, onClose }: RestoreDialogProps) {
  const [preparing, setPreparing] = useState(false);
  const panel = useRef<HTMLElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  const latest = useRef({ preparing, onClose });
  useEffect(() => {
    latest.current = { preparing, onClose };
  });

  useEffect(() => {
    cancel.current?.focus();
    return () => {
      if (opener?.isConnected === true) opener.focus();
    };
  }, [opener]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const element = panel.current;
      if (element === null) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopImmediatePropagation();
        if (!latest.current.preparing) latest.current.onClose();
        return;
      }
      if (event.key === "Tab") {
        event.preventDefault();
        event.stopImmediatePropagation();
        const buttons = [...element.querySelectorAll<HTMLButtonElement>("button")].filter((button) => !button.disabled);
        if (buttons.length === 0) return;
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const next = event.shiftKey
          ? at <= 0
            ? buttons.length - 1
            : at - 1
          : at < 0 || at === buttons.length - 1
            ? 0
            : at + 1;
        buttons[next]?.focus();
        return;
      }
      // Withheld from every other handler, so no global shortcut acts behind the dialog.
      if (event.metaKey || event.ctrlKey) event.stopImmediatePropagation();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
    };
  }, []);

  const restore = () => {
    setPreparing(true);
    void onRestore().finally(() => {
      latest.current.onClose();
    });
  };

  return (
    <div className="dialog-backdrop">
      <section ref={panel} className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="dialog-header">
          <h2 id={titleId}>Restore settings backup?</h2>
          <button
            type="button"
            className="icon-button"
            aria-label="Close restore dialog"
            title="Close restore dialog"
            disabled={preparing}
            onClick={onClose}
          >
            <X aria-hidden="true" size={16} />
          </button>
        </header>
        <div className="dialog-body">
          <p>
            {`Restore the local profile from ${new Date(backup.created_at).toLocaleString()}. Connections, saved queries, history, SSH trust, preferences and drafts will be replaced after restarting. A safety copy of the current profile is created first.`}
          </p>
          <p>
            Automatic connections and app statistics sharing will be turned off. Passwords stay in their current system
            storage. This does not change database contents or downgrade Varnel.
          </p>
        </div>
        <div className="dialog-foot">
          <div className="dialog-footer">
          <button ref={cancel} type="button" disabled={preparing} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={preparing} onClick={restore}>
            <RotateCcw aria-hidden="true" size={14} /> {preparing ? "Preparing restore…" : "Restore and restart"}
          </button>
          </div>
        </div>
      </section>
    </div>
  );
}
