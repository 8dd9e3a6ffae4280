import { X } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { focusIsLost } from "../frame/focusRecovery";
import { useLatest } from "../frame/useLatest";
import { FOCUSABLE, scrollStopProps, useScrollStop } from "./ScrollingText";

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) =>
      !element.matches(":disabled") &&
      element.tabIndex >= 0 &&
      element.closest("[hidden]") === null &&
      getComputedStyle(element).visibility !== "hidden",
  );
}

// The open dialogs, the last one on top: only the top one answers the keyboard.
const openDialogs: HTMLElement[] = [];

export interface DialogFrameProps {
  title: string;
  onClose: () => void;
  wide?: boolean;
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
  // Read while rendering, before anything inside the dialog can take focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  const latestClose = useLatest(onClose);
  const latestBusy = useLatest(busy);

  useEffect(() => {
    const element = panel.current;
    // A field that focused itself keeps focus; otherwise the first button takes it.
    if (element !== null && !element.contains(document.activeElement)) {
      element.querySelector<HTMLElement>("button")?.focus();
    }
    return () => {
      if (opener?.isConnected === true) opener.focus();
    };
  }, [opener]);

  // The keyboard is heard at the document, not only on the dialog: a button
  // that disables itself while it works (Test connection, Trust) drops focus
  // to the page, and Escape and Tab must still reach the dialog then.
  useEffect(() => {
    const element = panel.current;
    if (element === null) return;
    openDialogs.push(element);

    const onKeyDown = (event: KeyboardEvent) => {
      if (openDialogs.at(-1) !== element) return;
      if (!exclusive) {
        if (event.defaultPrevented) return;
        // Keys typed in a layer above the dialog (the palette, a menu) are that layer's.
        if (!(event.target instanceof Node && element.contains(event.target)) && !focusIsLost()) return;
      }
      const ours = event.key === "Escape" || event.key === "Tab";
      if (exclusive && (ours || event.metaKey || event.ctrlKey)) event.stopImmediatePropagation();
      if (event.key === "Escape") {
        event.preventDefault();
        if (!latestBusy.current) latestClose.current();
        return;
      }
      if (event.key !== "Tab") return;
      if (exclusive) event.preventDefault();
      const cycle = focusables(element);
      const first = cycle[0];
      const last = cycle.at(-1);
      if (first === undefined || last === undefined) return;
      const at = cycle.indexOf(document.activeElement as HTMLElement);
      event.preventDefault();
      if (event.shiftKey) (at <= 0 ? last : (cycle[at - 1] ?? last)).focus();
      else (at < 0 || at === cycle.length - 1 ? first : (cycle[at + 1] ?? first)).focus();
    };

    // When the focused element is disabled or removed, focus goes back to the
    // dialog itself rather than to the page behind it.
    let pending = 0;
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      window.clearTimeout(pending);
      pending = window.setTimeout(() => {
        if (element.isConnected && openDialogs.at(-1) === element && focusIsLost()) element.focus({ preventScroll: true });
      }, 0);
    };

    // An exclusive dialog hears the key first, at the window while it captures.
    const target: EventTarget = exclusive ? window : document;
    const listener = onKeyDown as EventListener;
    target.addEventListener("keydown", listener, exclusive);
    element.addEventListener("focusout", onFocusOut);
    return () => {
      window.clearTimeout(pending);
      target.removeEventListener("keydown", listener, exclusive);
      element.removeEventListener("focusout", onFocusOut);
      openDialogs.splice(openDialogs.indexOf(element), 1);
    };
  }, [exclusive, latestBusy, latestClose]);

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
      className="dialog-backdrop"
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
