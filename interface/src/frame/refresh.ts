// The window event that asks every mounted view, series poller and the
// dashboard to reload at once (Cmd/Ctrl+R, the palette, the context menu).

import { useEffect } from "react";
import { useLatest } from "./useLatest";

export const REFRESH_EVENT = "tavolk:refresh";

export function dispatchRefresh(): void {
  window.dispatchEvent(new Event(REFRESH_EVENT));
}

/** Calls the latest handler on every refresh request while mounted. */
export function useRefreshRequest(handler: () => void): void {
  const latest = useLatest(handler);
  useEffect(() => {
    const listener = () => {
      latest.current();
    };
    window.addEventListener(REFRESH_EVENT, listener);
    return () => {
      window.removeEventListener(REFRESH_EVENT, listener);
    };
  }, [latest]);
}

/** True while the page is shown; timers skip their ticks while it is hidden. */
export function pageIsVisible(): boolean {
  return document.visibilityState !== "hidden";
}
