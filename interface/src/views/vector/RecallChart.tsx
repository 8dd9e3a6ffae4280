import { formatMilliseconds } from "../../format/format";
import { barHeight, chartX, recallFloor, recallY, type RecallPoint } from "./vectorModel";

const BASE = 220;

/** Recall (line) and p50 latency (bars) for each ef tried, on a log scale of ef. */
export function RecallChart({ points, efSearch }: { points: readonly RecallPoint[]; efSearch: number }) {
  if (points.length === 0) return null;
  const first = points[0]?.ef ?? 1;
  const last = points[points.length - 1]?.ef ?? 1;
  const floor = recallFloor(points.map((point) => point.recall));
  const largest = Math.max(...points.map((point) => point.p50_ms));
  const x = (ef: number) => chartX(ef, first, last);
  const grid = [floor, (floor + 1) / 2, 1];
  return (
    <svg className="recall-chart" viewBox="0 0 760 260" role="img" aria-label="Recall by ef">
      {grid.map((value) => (
        <g key={value}>
          <line className="grid-line" x1={44} x2={704} y1={recallY(value, floor)} y2={recallY(value, floor)} />
          <text className="axis-label" x={36} y={recallY(value, floor) + 4} textAnchor="end">
            {`${Math.round(value * 100)}%`}
          </text>
        </g>
      ))}
      {points.map((point) => {
        const height = barHeight(point.p50_ms, largest);
        const own = point.ef === efSearch;
        return (
          <g key={`bar-${point.ef}`}>
            <rect className={own ? "latency-bar own" : "latency-bar"} x={x(point.ef) - 9} y={BASE - height} width={18} height={height} rx={3} />
            <text className="bar-label" x={x(point.ef)} y={BASE - height - 5} textAnchor="middle">
              {formatMilliseconds(point.p50_ms)}
            </text>
            <text className={own ? "axis-label strong" : "axis-label"} x={x(point.ef)} y={242} textAnchor="middle">
              {point.ef}
            </text>
          </g>
        );
      })}
      <polyline className="recall-line" points={points.map((point) => `${x(point.ef)},${recallY(point.recall, floor)}`).join(" ")} />
      {points.map((point) => (
        <g key={`dot-${point.ef}`}>
          <circle className="recall-dot" cx={x(point.ef)} cy={recallY(point.recall, floor)} r={point.ef === efSearch ? 6 : 4} />
          <text className="dot-label" x={x(point.ef)} y={recallY(point.recall, floor) - 10} textAnchor="middle">
            {`${(point.recall * 100).toFixed(1)}%`}
          </text>
        </g>
      ))}
      <text className="axis-label" x={374} y={258} textAnchor="middle">
        ef (candidates searched) · bars: p50 latency
      </text>
    </svg>
  );
}
