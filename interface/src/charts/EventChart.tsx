import { useState } from "react";
import { ageLabel, eventAxis, eventX, eventY, gridLines } from "./geometry";
import { useElementWidth } from "./useElementWidth";

export interface ChartEvent {
  id: string;
  /** Unix seconds. */
  time: number;
  value: number;
  label: string;
}

export interface EventChartProps {
  events: readonly ChartEvent[];
  height?: number;
  format: (value: number) => string;
  threshold?: number;
  /** Unix seconds; the chart's right edge. */
  now?: number;
}

/** Single events over the last hour or since the earliest one, as stems with dots. */
export function EventChart({ events, height = 150, format, threshold, now: givenNow }: EventChartProps) {
  const [box, width] = useElementWidth<HTMLDivElement>();
  const [hovered, setHovered] = useState<string | null>(null);
  const axis = eventAxis(events, threshold, width, height, givenNow);
  const now = axis.now;
  // The grid's y positions use the event chart's own top margin of 10.
  const grid = gridLines(axis.top, axis.plotHeight).map((line) => ({ ...line, y: line.y + 2 }));
  const active = events.find((event) => event.id === hovered);
  const legend =
    active !== undefined
      ? `${active.label} · ${format(active.value)} · ${ageLabel(now - active.time)}`
      : events.length > 0
        ? "Hover a point for the command"
        : "Nothing logged yet";

  return (
    <div ref={box} className="event-chart">
      {width > 0 && (
        <svg width={width} height={height} role="img" aria-label="Events over time">
          {grid.map((line) => (
            <g key={line.value} className="chart-grid">
              <line x1={0} x2={axis.plotWidth} y1={line.y} y2={line.y} />
              <text x={width} y={line.y + 4} textAnchor="end">
                {format(line.value)}
              </text>
            </g>
          ))}
          {threshold !== undefined && threshold > 0 && (
            <line
              className="chart-threshold"
              x1={0}
              x2={axis.plotWidth}
              y1={eventY(threshold, axis)}
              y2={eventY(threshold, axis)}
            />
          )}
          {events.map((event) => {
            const x = eventX(event.time, axis);
            const isHovered = event.id === hovered;
            return (
              <g
                key={event.id}
                className={isHovered ? "chart-event hovered" : "chart-event"}
                onPointerEnter={() => {
                  setHovered(event.id);
                }}
                onPointerLeave={() => {
                  setHovered(null);
                }}
              >
                <line x1={x} x2={x} y1={eventY(0, axis)} y2={eventY(event.value, axis)} />
                <circle cx={x} cy={eventY(event.value, axis)} r={isHovered ? 5 : 3.5} />
              </g>
            );
          })}
          <g className="chart-time">
            <text x={0} y={height - 6}>
              {ageLabel(now - axis.start)}
            </text>
            <text x={axis.plotWidth} y={height - 6} textAnchor="end">
              now
            </text>
          </g>
        </svg>
      )}
      <div className="chart-legend">{legend}</div>
    </div>
  );
}
