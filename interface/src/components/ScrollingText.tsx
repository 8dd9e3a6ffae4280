import { useCallback, useRef, useState, type ReactNode } from "react";

/** What the keyboard can move to; disabled and hidden ones are filtered by the callers that need it. */
export const FOCUSABLE = "button, a[href], input, textarea, select, [tabindex]";

/**
 * What makes a scrolling box a tab stop:
 * - "sideways": it is narrower than its content (a wide table: its rows' buttons do not scroll it sideways);
 * - "text": it scrolls either way and holds nothing the keyboard can reach (notes, a JSON value, a long line).
 */
export type ScrollStopKind = "sideways" | "text";

function isScrollStop(box: HTMLElement, kind: ScrollStopKind): boolean {
  const wide = box.scrollWidth > box.clientWidth;
  if (kind === "sideways") return wide;
  if (!wide && box.scrollHeight <= box.clientHeight) return false;
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].every((element) => element.tabIndex < 0);
}

/**
 * Whether a scrolling box should take keyboard focus, so that the arrow keys,
 * Page Down and End scroll it (WebKitGTK does not make a scroller a tab stop by
 * itself), followed as the box, its content and the window change. Give the
 * returned ref to the box.
 */
export function useScrollStop(kind: ScrollStopKind): [(box: HTMLElement | null) => void, boolean] {
  const [stop, setStop] = useState(false);
  const following = useRef<(() => void) | null>(null);
  // A ref callback rather than state holding the box: the box is followed from the commit that
  // attaches it, and the component renders again only when the answer changes.
  const ref = useCallback(
    (box: HTMLElement | null) => {
      following.current?.();
      following.current = null;
      if (box === null) return;
      const check = () => {
        setStop(isScrollStop(box, kind));
      };
      check();
      const sizes = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(check);
      // Watched afresh each time, so that children that have gone are let go.
      const observeSizes = () => {
        sizes?.disconnect();
        sizes?.observe(box);
        for (const child of box.children) sizes?.observe(child);
      };
      observeSizes();
      // New content: new children to follow, and for text, controls that may have come or gone.
      const content =
        typeof MutationObserver === "undefined"
          ? undefined
          : new MutationObserver(() => {
              observeSizes();
              check();
            });
      content?.observe(box, { childList: true, subtree: kind === "text", characterData: kind === "text" });
      following.current = () => {
        sizes?.disconnect();
        content?.disconnect();
      };
    },
    [kind],
  );
  return [ref, stop];
}

/**
 * The attributes of a box that takes focus: a tab stop with its name, read as a region, or as
 * a group where a region of that name would repeat the one around it (a table in its panel).
 */
export function scrollStopProps(
  stop: boolean,
  label: string,
  role: "region" | "group" = "region",
): { tabIndex?: number; role?: "region" | "group"; "aria-label"?: string } {
  return stop ? { tabIndex: 0, role, "aria-label": label } : {};
}

/** Preformatted text in a box that scrolls, and takes focus while it does. */
export function ScrollingText({ label, className, children }: { label: string; className?: string; children: ReactNode }) {
  const [ref, stop] = useScrollStop("text");
  return (
    <pre ref={ref} className={className} {...scrollStopProps(stop, label)}>
      {children}
    </pre>
  );
}
