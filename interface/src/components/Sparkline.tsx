import { useElementWidth } from "../charts/useElementWidth";
import { sparklinePoints } from "../model/series";

export interface SparklineProps {
  values: readonly (number | null)[];
  height?: number;
  colour?: string;
  slots?: number;
}

/** A small line of recent values, newest at the right, sized to its container's width. */
export function Sparkline({ values, height = 28, colour = "var(--chart-mark-strong)", slots = 120 }: SparklineProps) {
  const [box, width] = useElementWidth<HTMLDivElement>();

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
