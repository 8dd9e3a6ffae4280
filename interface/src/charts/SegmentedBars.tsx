import type { ReactNode } from "react";
import { barPercent, barScale, segmentShares } from "./geometry";

export interface Segment {
  label: string;
  value: number;
  colour: string;
}

export interface SegmentedItem {
  key: string;
  label: ReactNode;
  segments: readonly Segment[];
  hint?: string;
  onClick?: () => void;
}

export interface SegmentedBarsProps {
  items: readonly SegmentedItem[];
  format: (value: number) => string;
  /** Segment labels and colours shown as a key above the rows. */
  legend?: readonly Omit<Segment, "value">[];
}

const totalOf = (segments: readonly Segment[]) => segments.reduce((sum, segment) => sum + Math.max(0, segment.value), 0);

/** Rows whose bars are divided among their segments, scaled to the largest total. */
export function SegmentedBars({ items, format, legend }: SegmentedBarsProps) {
  const scale = barScale(items.map((item) => totalOf(item.segments)));
  return (
    <div className="segmented-bars">
      {legend !== undefined && (
        <ul className="chart-key">
          {legend.map((entry) => (
            <li key={entry.label}>
              <span className="chart-swatch" style={{ background: entry.colour }} />
              {entry.label}
            </li>
          ))}
        </ul>
      )}
      <ul className="bar-list">
        {items.map((item) => {
          const total = totalOf(item.segments);
          const body = (
            <>
              <span className="bar-label">{item.label}</span>
              <span className="bar-track">
                <span className="bar-segments" style={{ width: `${barPercent(total, scale)}%` }}>
                  {segmentShares(item.segments.map((segment) => segment.value)).map(({ index, percent }) => {
                    const segment = item.segments[index];
                    return segment === undefined ? null : (
                      <span
                        key={segment.label}
                        className="bar-segment"
                        title={`${segment.label}: ${format(segment.value)}`}
                        style={{ width: `${percent}%`, background: segment.colour }}
                      />
                    );
                  })}
                </span>
              </span>
              <span className="bar-value">{format(total)}</span>
            </>
          );
          return (
            <li key={item.key} title={item.hint}>
              {item.onClick === undefined ? (
                <div className="bar-row">{body}</div>
              ) : (
                <button type="button" className="bar-row" onClick={item.onClick}>
                  {body}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
