import { useLayoutEffect, useRef } from "react";

/**
 * A ref to the latest value, for listeners that outlive a render. It is updated as the
 * render commits, before the browser can hand over its next event: with a passive effect
 * still pending, a listener would act on a state that is already gone.
 */
export function useLatest<T>(value: T): { readonly current: T } {
  const latest = useRef(value);
  useLayoutEffect(() => {
    latest.current = value;
  });
  return latest;
}
