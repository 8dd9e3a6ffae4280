import { X } from "lucide-react";
import { useId, useRef, type ReactNode } from "react";
import { scrollStopProps, useScrollStop } from "./ScrollingText";
import { useModal } from "./useModal";

export interface DialogFrameProps {
  title: string;
  onClose: () => void;
  wide?: boolean;
  /**
   * Keeps the dialog's top edge in one place while its content grows or shrinks
   * (a form whose fields follow a choice), so that what is under the pointer
   * stays there; a dialog is otherwise centred in the window.
   */
  pinned?: boolean;
  /** Makes the dialog a form; submitting it calls this (the browser's own field checks first). */
  onSubmit?: () => void;
  /** The accessible label when it differs from the title. */
  label?: string;
  /** Stays below the scrolled body, always in view: the dialog's buttons and what they answered. */
  footer?: ReactNode;
  /** The Close button's accessible label; "Close" unless given. */
  closeLabel?: string;
  /** While true the dialog cannot be closed: its Close button is disabled, Escape and the backdrop do nothing. */
  busy?: boolean;
  /**
   * Takes the keyboard before any other handler of the page: Escape and Tab go
   * to the dialog alone, and keys pressed with Command or Ctrl reach no one, so
   * no global shortcut acts behind it.
   */
  exclusive?: boolean;
  children: ReactNode;
}

/**
 * A modal dialog: a header with the title and a Close button, a body that
 * scrolls on its own when the window is short, and an optional footer that
 * never scrolls away. Focus stays inside while it is open and is given back
 * when it closes; Escape and a press on the backdrop close it.
 */
export function DialogFrame({
  title,
  onClose,
  wide = false,
  pinned = false,
  onSubmit,
  label,
  footer,
  closeLabel = "Close",
  busy = false,
  exclusive = false,
  children,
}: DialogFrameProps) {
  const panel = useRef<HTMLElement>(null);
  const titleId = useId();
  useModal(panel, { onClose, busy, exclusive });

  const [bodyRef, bodyScrolls] = useScrollStop("text");
  const body = (
    <>
      <header className="dialog-header">
        <h2 id={titleId}>{title}</h2>
        <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} disabled={busy} onClick={onClose}>
          <X aria-hidden="true" size={16} />
        </button>
      </header>
      {/* Text alone (release notes, the privacy facts) has nothing to focus: the body takes focus then, for the keyboard to scroll it. */}
      <div className="dialog-body" ref={bodyRef} {...scrollStopProps(bodyScrolls, label ?? title)}>
        {children}
      </div>
      {footer !== undefined && <div className="dialog-foot">{footer}</div>}
    </>
  );

  return (
    <div
      className={pinned ? "dialog-backdrop pinned" : "dialog-backdrop"}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <section
        ref={panel}
        className={wide ? "dialog wide" : "dialog"}
        role="dialog"
        aria-modal="true"
        // Focusable by script only: where focus returns when the focused button goes away.
        tabIndex={-1}
        {...(label === undefined ? { "aria-labelledby": titleId } : { "aria-label": label })}
      >
        {onSubmit === undefined ? (
          body
        ) : (
          // Inside the dialog, not the dialog itself: a form keeps its own role.
          <form
            className="dialog-form"
            onSubmit={(event) => {
              event.preventDefault();
              onSubmit();
            }}
          >
            {body}
          </form>
        )}
      </section>
    </div>
  );
}
