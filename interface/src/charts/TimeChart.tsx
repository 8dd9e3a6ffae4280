import { useState, type PointerEvent } from "react";
import { MISSING } from "../format/format";
import {
  bars,
  bucketX,
  bucketize,
  clockTime,
  gridLines,
  linePieces,
  nearestBucket,
  plotSize,
  scaleTop,
  stackedBands,
  windowStartLabel,
  type ChartKind,
  type Point,
  type Value,
} from "./geometry";
import { useElementWidth } from "./useElementWidth";

export interface ChartSeries {
  /** The key within the chart. */
  name: string;
  /** The legend text. */
  label: string;
  values: readonly Value[];
  colour?: string;
}

export interface TimeChartProps {
  times: readonly number[];
  series: readonly ChartSeries[];
  kind: ChartKind;
  height?: number;
  format: (value: number) => string;
  /** A fixed scale top; otherwise the nice top of the data. */
  top?: number;
}

const points = (list: readonly Point[]) => list.map(([x, y]) => `${x.toFixed(2)},${y.toFixed(2)}`).join(" ");

/**
 * Metric history over time as bars, lines or stacked areas, sized to its
 * container's width, with value grid, time labels, pointer selection and legend.
 */
export function TimeChart({ times, series, kind, height = 180, format, top }: TimeChartProps) {
  const [box, width] = useElementWidth<HTMLDivElement>();
  const [selected, setSelected] = useState<number | null>(null);
  const hasSamples = series.some((each) => each.values.some((value) => value !== null));
  const label = series.map((each) => each.label).join(", ");

  if (!hasSamples) {
    return (
      <div ref={box} className="time-chart">
        <div className="chart-empty" style={{ height }} role="img" aria-label={label}>
          Collecting… the first points appear within a few seconds.
        </div>
      </div>
    );
  }

  const plot = plotSize(width, height);
  const buckets = bucketize(times, series.map((each) => each.values), kind, plot.width);
  const count = buckets.times.length;
  const scale = scaleTop(kind, buckets.values, top);
  const chosen = selected !== null && selected < count ? selected : null;
  const shown = chosen ?? count - 1;
  const startLabel = windowStartLabel(times);

  const onPointerMove = (event: PointerEvent<SVGSVGElement>) => {
    const left = event.currentTarget.getBoundingClientRect().left;
    const fraction = plot.width > 0 ? (event.clientX - left) / plot.width : 1;
    setSelected(nearestBucket(fraction, count));
  };

  const firstValues = buckets.values[0] ?? [];
  const drawnBars = kind === "bars" ? bars(firstValues, scale, plot.width, plot.height) : [];
  const accentBar = chosen ?? drawnBars.at(-1)?.index;

  return (
    <div ref={box} className="time-chart">
      {width > 0 && (
        <svg
          width={width}
          height={height}
          role="img"
          aria-label={label}
          onPointerMove={onPointerMove}
          onPointerLeave={() => {
            setSelected(null);
          }}
        >
          {gridLines(scale, plot.height).map((line) => (
            <g key={line.value} className="chart-grid">
              <line x1={0} x2={plot.width} y1={line.y} y2={line.y} />
              <text x={width} y={line.y + 4} textAnchor="end">
                {format(line.value)}
              </text>
            </g>
          ))}
          {drawnBars.map((bar) => (
            <rect
              key={bar.index}
              className={bar.index === accentBar ? "chart-bar accent" : "chart-bar"}
              x={bar.x}
              y={bar.y}
              width={bar.width}
              height={bar.height}
              rx={bar.radius}
            />
          ))}
          {kind === "lines" &&
            series.map((each, index) =>
              linePieces(buckets.values[index] ?? [], scale, plot.width, plot.height).map((piece, pieceIndex) => {
                const colour = each.colour ?? "var(--accent)";
                const [only] = piece;
                return piece.length === 1 && only !== undefined ? (
                  <circle key={`${each.name}:${pieceIndex}`} cx={only[0]} cy={only[1]} r={2.5} fill={colour} />
                ) : (
                  <polyline
                    key={`${each.name}:${pieceIndex}`}
                    points={points(piece)}
                    fill="none"
                    stroke={colour}
                    strokeWidth={1.75}
                    strokeLinejoin="round"
                    strokeLinecap="round"
                  />
                );
              }),
            )}
          {kind === "stacked" &&
            stackedBands(buckets.values, scale, plot.width, plot.height).map((bands, index) => {
              const colour = series[index]?.colour ?? "var(--chart-mark-strong)";
              return bands.map((band, bandIndex) => {
                const key = `${series[index]?.name ?? index}:${bandIndex}`;
                const [only] = band.line;
                // A band of one sample has no width; its top is shown as a point, like a line's.
                if (band.line.length === 1 && only !== undefined) {
                  return <circle key={key} cx={only[0]} cy={only[1]} r={2.5} fill={colour} />;
                }
                return (
                  <g key={key}>
                    <polygon className="chart-area" points={points(band.area)} fill={colour} fillOpacity={0.16} />
                    <polyline points={points(band.line)} fill="none" stroke={colour} strokeWidth={1.5} strokeLinejoin="round" />
                  </g>
                );
              });
            })}
          {kind !== "bars" && chosen !== null && (
            <line
              className="chart-crosshair"
              x1={bucketX(chosen, count, plot.width)}
              x2={bucketX(chosen, count, plot.width)}
              y1={8}
              y2={8 + plot.height}
            />
          )}
          <g className="chart-time">
            {startLabel !== null && (
              <text x={0} y={height - 6}>
                {startLabel}
              </text>
            )}
            <text x={plot.width} y={height - 6} textAnchor="end">
              now
            </text>
          </g>
        </svg>
      )}
      <div className="chart-legend">
        <span className="chart-legend-time">{clockTime(buckets.times[shown] ?? 0)}</span>
        {series.map((each, index) => {
          const value = buckets.values[index]?.[shown] ?? null;
          return (
            <span key={each.name} className="chart-legend-entry">
              {series.length > 1 && (
                <span
                  className="chart-swatch"
                  style={{ background: each.colour ?? (kind === "stacked" ? "var(--chart-mark-strong)" : "var(--accent)") }}
                />
              )}
              {each.label} <strong>{value === null ? MISSING : format(value)}</strong>
            </span>
          );
        })}
      </div>
    </div>
  );
}
