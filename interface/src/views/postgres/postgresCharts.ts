// The metric series the PostgreSQL screens chart, and how a group of them
// becomes the series of one time chart.

import type { Series } from "../../backend/types";
import { seriesWindow, windowValues } from "../../charts/geometry";
import type { ChartSeries } from "../../charts/TimeChart";

export interface MetricSeries {
  label: string;
  key: string;
  colour?: string;
}

/** The connection states of the stacked charts, bottom first. */
export const CONNECTION_STATES: readonly MetricSeries[] = [
  { label: "Active", key: "connections.active", colour: "var(--accent)" },
  { label: "Idle in transaction", key: "connections.idle_in_transaction", colour: "var(--warning)" },
  { label: "Idle", key: "connections.idle", colour: "var(--chart-mark-strong)" },
];

/** The chart series of a list of metrics over a window of the series. */
export function metricChart(series: Series | undefined, list: readonly MetricSeries[], samples: number) {
  const window = seriesWindow(series, samples);
  const chartSeries: ChartSeries[] = list.map((each) => ({
    name: each.key,
    label: each.label,
    values: windowValues(window, each.key),
    ...(each.colour === undefined ? {} : { colour: each.colour }),
  }));
  return { times: window.times, series: chartSeries };
}
