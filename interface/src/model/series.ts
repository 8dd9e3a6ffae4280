// Reading metric series: the last value of a metric and the sparkline's line.

import type { Series } from "../backend/types";

/** The metric's values, or an empty list when the series has none. */
export function metricValues(series: Series | undefined, metric: string): (number | null)[] {
  const values = series?.values[metric];
  return Array.isArray(values) ? values : [];
}

/** The last non-missing value of a list. */
export function lastValue(values: readonly (number | null)[]): number | undefined {
  for (let index = values.length - 1; index >= 0; index -= 1) {
    const value = values[index];
    if (typeof value === "number" && Number.isFinite(value)) return value;
  }
  return undefined;
}

/**
 * The sparkline's points ("x,y" pairs): the newest value at the right edge, a
 * short history starting part-way, missing values skipped. Empty until the
 * width is known and there are two values.
 */
export function sparklinePoints(values: readonly (number | null)[], width: number, height: number, slots = 120): string {
  if (width <= 0 || values.length < 2) return "";
  const present = values.filter((value): value is number => typeof value === "number" && Number.isFinite(value));
  if (present.length < 2) return "";
  const min = Math.min(...present);
  const range = Math.max(...present) - min || 1;
  const offset = Math.max(0, slots - values.length);
  const span = Math.max(1, Math.max(slots, values.length) - 1);
  const points: string[] = [];
  values.forEach((value, index) => {
    if (typeof value !== "number" || !Number.isFinite(value)) return;
    const x = ((index + offset) / span) * (width - 2) + 1;
    const y = height - 2 - ((value - min) / range) * (height - 4);
    points.push(`${x.toFixed(2)},${y.toFixed(2)}`);
  });
  return points.join(" ");
}
