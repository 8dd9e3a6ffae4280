import { useEffect, useState, type RefObject } from "react";
import { focusIsLost, pressedControlReturns } from "../frame/focusRecovery";
import { useLatest } from "../frame/useLatest";
import { FOCUSABLE } from "./ScrollingText";

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) =>
      !element.matches(":disabled") &&
      element.tabIndex >= 0 &&
      element.closest("[hidden]") === null &&
      getComputedStyle(element).visibility !== "hidden",
  );
}

// The open modal layers (dialogs, the palette), the last one on top: only the top one answers the keyboard.
const openLayers: HTMLElement[] = [];

export interface ModalOptions {
  onClose: () => void;
  /** While true Escape does nothing. */
  busy?: boolean;
  /**
   * Takes the keyboard before any other handler of the page: Escape and Tab go
   * to the layer alone, and keys pressed with Command or Ctrl reach no one, so
   * no global shortcut acts behind it.
   */
  exclusive?: boolean;
}

/**
 * What makes `panel` modal: focus starts inside it (a field that focused itself
 * keeps it, otherwise the first button takes it), Tab and Shift+Tab cycle
 * inside it, Escape closes it, and focus goes back to where it was when it
 * closes. The panel needs `tabIndex={-1}`: it takes focus when the focused
 * control inside it goes away.
 */
export function useModal(panel: RefObject<HTMLElement | null>, { onClose, busy = false, exclusive = false }: ModalOptions): void {
  // Read while rendering, before anything inside the layer can take focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  const latestClose = useLatest(onClose);
  const latestBusy = useLatest(busy);

  useEffect(() => {
    const element = panel.current;
    if (element !== null && !element.contains(document.activeElement)) {
      element.querySelector<HTMLElement>("button")?.focus();
    }
    return () => {
      if (opener?.isConnected === true) opener.focus();
    };
  }, [panel, opener]);

  // The keyboard is heard at the document, not only on the layer: a button
  // that disables itself while it works (Test connection, Trust) drops focus
  // to the page, and Escape and Tab must still reach the layer then.
  useEffect(() => {
    const element = panel.current;
    if (element === null) return;
    openLayers.push(element);

    const onKeyDown = (event: KeyboardEvent) => {
      if (openLayers.at(-1) !== element) return;
      if (!exclusive) {
        if (event.defaultPrevented) return;
        // Keys typed in a menu drawn over the layer are the menu's.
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
    // layer itself rather than to the page behind it; a button that disabled
    // itself while it works (Test connection, Save) takes it back when it is
    // enabled again.
    let pending = 0;
    const returns = pressedControlReturns(element);
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      const lost = event.target;
      const lostText = returns.pressedText(lost);
      window.clearTimeout(pending);
      pending = window.setTimeout(() => {
        if (!element.isConnected || openLayers.at(-1) !== element || !focusIsLost()) return;
        element.focus({ preventScroll: true });
        returns.waitFor(lost, lostText, element);
      }, 0);
    };

    // An exclusive layer hears the key first, at the window while it captures.
    const target: EventTarget = exclusive ? window : document;
    const listener = onKeyDown as EventListener;
    target.addEventListener("keydown", listener, exclusive);
    element.addEventListener("focusout", onFocusOut);
    return () => {
      window.clearTimeout(pending);
      returns.stop();
      target.removeEventListener("keydown", listener, exclusive);
      element.removeEventListener("focusout", onFocusOut);
      openLayers.splice(openLayers.indexOf(element), 1);
    };
  }, [panel, exclusive, latestBusy, latestClose]);
}
