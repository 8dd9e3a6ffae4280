import { useLayoutEffect, useRef, useState, type RefObject } from "react";

/** Measures an element now and again whenever its size changes; the returned call stops. */
export function followSize(element: Element, measure: () => void): () => void {
  measure();
  if (typeof ResizeObserver === "undefined") return () => undefined;
  const observer = new ResizeObserver(measure);
  observer.observe(element);
  return () => {
    observer.disconnect();
  };
}

/**
 * The width of an element in whole pixels, measured again whenever it
 * changes; 0 until it is known.
 */
export function useElementWidth<T extends HTMLElement>(): [RefObject<T | null>, number] {
  const box = useRef<T>(null);
  const [width, setWidth] = useState(0);

  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    return followSize(element, () => {
      setWidth(Math.round(element.getBoundingClientRect().width));
    });
  }, []);

  return [box, width];
}
