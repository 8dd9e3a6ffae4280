import { useLayoutEffect, useRef, useState } from "react";
import { sparklinePoints } from "../model/series";

export interface SparklineProps {
  values: readonly (number | null)[];
  height?: number;
  colour?: string;
  slots?: number;
}

/** A small line of recent values, newest at the right, sized to its container's width. */
export function Sparkline({ values, height = 28, colour = "var(--chart-mark-strong)", slots = 120 }: SparklineProps) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);

  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const measure = () => {
      setWidth(Math.round(element.getBoundingClientRect().width));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => {
      observer.disconnect();
    };
  }, []);

  const points = sparklinePoints(values, width, height, slots);
  return (
    <div ref={box} className="sparkline" style={{ height }} aria-hidden="true">
      {points !== "" && (
        <svg width={width} height={height}>
          <polyline points={points} fill="none" stroke={colour} strokeWidth={1.5} strokeLinejoin="round" />
        </svg>
      )}
    </div>
  );
}
