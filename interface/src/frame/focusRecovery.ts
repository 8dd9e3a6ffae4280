// Where keyboard focus goes when the focused control goes away: a Connect
// button that a card replaces by its figures, a "Connect all" that is no longer
// needed, a button that disables itself while it works. The browser drops
// focus to the page then, and a keyboard or screen-reader user would start
// again from the top. A screen marks the places focus returns to instead:
// an element with `data-focus-return` names, by id, what takes focus when a
// control inside it is lost (the card's own button, the screen's heading);
// the nearest such place that is still there wins.

import { useEffect, type RefObject } from "react";

const ATTRIBUTE = "data-focus-return";

/** Whether nothing has focus: the focused control was disabled or removed and the browser fell back to the page. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

/** The attribute that makes an element a place focus returns to: `id` names what takes focus. */
export function focusReturn(id: string): { [ATTRIBUTE]: string } {
  return { [ATTRIBUTE]: id };
}

/** The places focus would return to from an element, nearest first. */
function placesOf(element: Element): Element[] {
  const places: Element[] = [];
  for (let at = element.closest(`[${ATTRIBUTE}]`); at !== null; at = at.parentElement?.closest(`[${ATTRIBUTE}]`) ?? null) {
    places.push(at);
  }
  return places;
}

/** Whether a control can still hold focus where it is: drawn, and not disabled. */
function stillFocusable(element: Element): boolean {
  return element.isConnected && !element.matches(":disabled") && element.getClientRects().length > 0;
}

/** Remembers the button or switch last pressed inside a container, and what it read then; answers the function that stops listening. */
function rememberPresses(container: HTMLElement, pressed: { button: Element | null; text: string }): () => void {
  // Heard on the way down, before the press's own handler changes the button.
  const onClick = (event: MouseEvent) => {
    const button = event.target instanceof Element ? event.target.closest("button, input") : null;
    pressed.button = button;
    pressed.text = button?.textContent ?? "";
  };
  container.addEventListener("click", onClick, true);
  return () => {
    container.removeEventListener("click", onClick, true);
  };
}

/**
 * Gives focus back to a button that was disabled while it worked (Test
 * connection, Measure again, Check for updates) once it is enabled again
 * reading as it did when it was pressed, if focus still waits on `holder` and
 * the user has pressed nothing since. A button that comes back as another one
 * (Connect as Disconnect) is not followed. Answers the function that stops
 * watching.
 */
function returnWhenEnabled(container: HTMLElement, control: HTMLElement, text: string, holder: HTMLElement): () => void {
  const observer = new MutationObserver(() => {
    if (document.activeElement !== holder || !container.contains(control)) {
      stop();
    } else if (!control.matches(":disabled")) {
      stop();
      if (control.textContent === text) control.focus();
    }
  });
  const stop = () => {
    observer.disconnect();
    document.removeEventListener("keydown", stop, true);
    document.removeEventListener("pointerdown", stop, true);
  };
  observer.observe(container, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  document.addEventListener("keydown", stop, true);
  document.addEventListener("pointerdown", stop, true);
  return stop;
}

/**
 * What a container that takes focus in when its focused control goes away
 * (a screen, a dialog) needs for the controls that disable themselves while
 * they work: `pressedText` tells, as focus leaves a control, what it read when
 * it was pressed (null when it was not the last one pressed); `waitFor`, once
 * focus went to `holder`, gives it back to that control when it is enabled
 * again (with text null, or a control no longer disabled there, it only stops
 * an earlier wait).
 */
export function pressedControlReturns(container: HTMLElement): {
  pressedText: (lost: EventTarget | null) => string | null;
  waitFor: (lost: EventTarget | null, text: string | null, holder: HTMLElement) => void;
  stop: () => void;
} {
  const pressed = { button: null as Element | null, text: "" };
  const stopRemembering = rememberPresses(container, pressed);
  let stopWaiting: (() => void) | null = null;
  return {
    pressedText: (lost) => (pressed.button === lost ? pressed.text : null),
    waitFor: (lost, text, holder) => {
      stopWaiting?.();
      stopWaiting = null;
      if (text !== null && lost instanceof HTMLElement && container.contains(lost) && lost.matches(":disabled")) {
        stopWaiting = returnWhenEnabled(container, lost, text, holder);
      }
    },
    stop: () => {
      stopWaiting?.();
      stopRemembering();
    },
  };
}

/** Gives focus to what the first of these places that is still there names; answers it. */
function focusTargetOf(places: readonly (Element | null)[]): HTMLElement | null {
  for (const place of places) {
    const target = place?.isConnected === true ? document.getElementById(place.getAttribute(ATTRIBUTE) ?? "") : null;
    if (place !== null && target !== null && place.contains(target)) {
      target.focus();
      return target;
    }
  }
  return null;
}

/**
 * Gives focus back inside `area` when the focused control is removed or
 * disabled: to what the nearest place around it names, else to what the
 * area's first place names; a control disabled while it works takes it back
 * when it is enabled again. Focus that leaves on purpose (a click on plain
 * text, a dialog that opens) is left alone.
 */
export function useFocusRecovery(area: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const element = area.current;
    if (element === null) return;
    // Read when focus arrives: a control that is removed has left its places by the time it is missed.
    let places: Element[] = [];
    let pending = 0;
    // A screen fetched on first use (settings) is drawn after the one it
    // replaced has gone: its place is waited for while focus stays lost.
    const arrivals = new MutationObserver(() => {
      if (!focusIsLost() || focusTargetOf([element.querySelector(`[${ATTRIBUTE}]`)]) !== null) arrivals.disconnect();
    });
    const returns = pressedControlReturns(element);
    const onFocusIn = (event: FocusEvent) => {
      arrivals.disconnect();
      if (event.target instanceof Element) places = placesOf(event.target);
    };
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget !== null || !(event.target instanceof Element)) return;
      const lost = event.target;
      const from = lost.isConnected ? placesOf(lost) : places;
      const lostText = returns.pressedText(lost);
      window.clearTimeout(pending);
      // After the change that took the control away has been drawn.
      pending = window.setTimeout(() => {
        if (!focusIsLost() || stillFocusable(lost)) return;
        // A control outside every place (a connection deleted from the list,
        // a dialog whose opener went with it, a screen that gave way to
        // another) falls back to the first place of the area: the screen on show.
        const holder = focusTargetOf([...from, element.querySelector(`[${ATTRIBUTE}]`)]);
        if (holder === null) {
          arrivals.observe(element, { childList: true, subtree: true });
          return;
        }
        // A field that holds focus is the screen's own choice (the console
        // gives its editor focus after a run): it keeps it.
        returns.waitFor(lost, holder.matches("input, textarea") ? null : lostText, holder);
      }, 0);
    };
    element.addEventListener("focusin", onFocusIn);
    element.addEventListener("focusout", onFocusOut);
    return () => {
      window.clearTimeout(pending);
      arrivals.disconnect();
      returns.stop();
      element.removeEventListener("focusin", onFocusIn);
      element.removeEventListener("focusout", onFocusOut);
    };
  }, [area]);
}
