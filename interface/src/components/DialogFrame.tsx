import { X } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

const FOCUSABLE = "button, a[href], input, textarea, select, [tabindex]";

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) =>
      !element.matches(":disabled") &&
      element.tabIndex >= 0 &&
      element.closest("[hidden]") === null &&
      getComputedStyle(element).visibility !== "hidden",
  );
}

export interface DialogFrameProps {
  title: string;
  onClose: () => void;
  wide?: boolean;
  /** Makes the dialog a form; submitting it calls this (the browser's own field checks first). */
  onSubmit?: () => void;
  /** The accessible label when it differs from the title. */
  label?: string;
  children: ReactNode;
}

/**
 * A modal dialog: a header with the title and a Close button, focus kept
 * inside while it is open and given back when it closes, Escape and a press
 * on the backdrop close it.
 */
export function DialogFrame({ title, onClose, wide = false, onSubmit, label, children }: DialogFrameProps) {
  const panel = useRef<HTMLElement>(null);
  const titleId = useId();
  // Read while rendering, before anything inside the dialog can take focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  const latestClose = useRef(onClose);
  useEffect(() => {
    latestClose.current = onClose;
  });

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

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      latestClose.current();
      return;
    }
    if (event.key !== "Tab" || panel.current === null) return;
    const cycle = focusables(panel.current);
    const first = cycle[0];
    const last = cycle.at(-1);
    if (first === undefined || last === undefined) return;
    const at = cycle.indexOf(document.activeElement as HTMLElement);
    event.preventDefault();
    if (event.shiftKey) (at <= 0 ? last : (cycle[at - 1] ?? last)).focus();
    else (at < 0 || at === cycle.length - 1 ? first : (cycle[at + 1] ?? first)).focus();
  };

  const body = (
    <>
      <header className="dialog-header">
        <h2 id={titleId}>{title}</h2>
        <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={onClose}>
          <X aria-hidden="true" size={16} />
        </button>
      </header>
      {children}
    </>
  );
  const common = {
    className: wide ? "dialog wide" : "dialog",
    role: "dialog",
    "aria-modal": true,
    ...(label === undefined ? { "aria-labelledby": titleId } : { "aria-label": label }),
    onKeyDown,
  } as const;

  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      {onSubmit === undefined ? (
        <section ref={panel} {...common}>
          {body}
        </section>
      ) : (
        <form
          ref={(element) => {
            panel.current = element;
          }}
          {...common}
          onSubmit={(event) => {
            event.preventDefault();
            onSubmit();
          }}
        >
          {body}
        </form>
      )}
    </div>
  );
}
