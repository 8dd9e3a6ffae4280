// Chart geometry as pure functions: the window cut from a metric series, the
// buckets and scale of the time chart, the gauge's arcs, the widths of bar
// rows and the event chart's axis. Components only draw what these return.

import type { Series } from "../backend/types";

export type Value = number | null;

/** The series of one chart window: exactly as many times as asked for, each key's values aligned with them. */
export interface SeriesWindow {
  times: number[];
  values: Record<string, Value[]>;
}

/** Samples in the two ranges a view offers: 15 minutes and one hour at 5 seconds a sample. */
export const RANGES = [
  { samples: 180, label: "15 min" },
  { samples: 720, label: "1 hour" },
] as const;
export const DEFAULT_WINDOW = 180;

const DEFAULT_INTERVAL_SECONDS = 5;

function finite(value: unknown): Value {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

/**
 * The last `length` samples of a series, padded in front with empty slots
 * whose times step back from the first kept sample (or from now), so the
 * time axis always spans the whole window.
 */
export function seriesWindow(series: Series | null | undefined, length: number, now = Date.now() / 1000): SeriesWindow {
  // The back end owns the shape; anything else reads as no samples yet.
  const valid = typeof series === "object" && series !== null && Array.isArray(series.times);
  const times = valid ? series.times : [];
  const kept = Math.min(length, times.length);
  const start = times.length - kept;
  const empty = length - kept;
  const interval = valid && series.interval_seconds > 0 ? series.interval_seconds : DEFAULT_INTERVAL_SECONDS;
  const first = kept > 0 ? (times[start] ?? now) : now;
  const windowTimes = [
    ...Array.from({ length: empty }, (_, slot) => first - (empty - slot) * interval),
    ...times.slice(start),
  ];
  const values: Record<string, Value[]> = {};
  for (const [key, list] of Object.entries(valid && typeof series.values === "object" ? series.values : {})) {
    if (!Array.isArray(list)) continue;
    values[key] = [
      ...Array.from({ length: empty }, () => null),
      ...Array.from({ length: kept }, (_, index) => finite(list[start + index])),
    ];
  }
  return { times: windowTimes, values };
}

/** A key's values in a window; a key the series lacks yields only empty slots. */
export function windowValues(window: SeriesWindow, key: string): Value[] {
  return window.values[key] ?? window.times.map(() => null);
}

/** The per-sample sum of several keys, missing values counting as 0. */
export function sumValues(lists: readonly (readonly Value[])[]): Value[] {
  const length = Math.max(0, ...lists.map((list) => list.length));
  return Array.from({ length }, (_, index) => lists.reduce<number>((sum, list) => sum + (list[index] ?? 0), 0));
}

/**
 * Hits over hits and misses across the last `samples` entries (5 minutes),
 * missing entries counting as 0; undefined when a list is absent or both sums are 0.
 */
export function hitRatio(
  hits: readonly Value[] | undefined,
  misses: readonly Value[] | undefined,
  samples = 60,
): number | undefined {
  if (hits === undefined || misses === undefined) return undefined;
  const sum = (list: readonly Value[]) => list.slice(-samples).reduce<number>((total, value) => total + (value ?? 0), 0);
  const hit = sum(hits);
  const miss = sum(misses);
  return hit + miss === 0 ? undefined : hit / (hit + miss);
}

/** The per-sample hit ratio, empty where the hit is missing or both are 0. */
export function hitRatios(hits: readonly Value[], misses: readonly Value[]): Value[] {
  return hits.map((hit, index) => {
    const miss = misses[index] ?? 0;
    if (hit === null || hit + miss === 0) return null;
    return hit / (hit + miss);
  });
}

const STEPS = [1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10];

/** The first of 1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10 times a power of ten that reaches x; 1 for nothing to scale. */
export function niceTop(x: number): number {
  if (!Number.isFinite(x) || x <= 0) return 1;
  let exponent = Math.floor(Math.log10(x));
  // log10 of an exact power may land a hair below it.
  if (x / 10 ** exponent >= 10) exponent += 1;
  // Dividing by a positive power keeps 0.3 from becoming 0.30000000000000004.
  const scaled = (step: number) => (exponent < 0 ? step / 10 ** -exponent : step * 10 ** exponent);
  const step = STEPS.find((each) => scaled(each) >= x) ?? 10;
  return scaled(step);
}

export type ChartKind = "bars" | "lines" | "stacked";

/** Pixels the time chart reserves: the axis labels at the right, a margin above, the time labels below. */
export const AXIS_WIDTH = 44;
export const PLOT_TOP = 8;
const PLOT_BOTTOM = 22;
const MIN_BAR_PIXELS = 5;

export function plotSize(width: number, height: number): { width: number; height: number } {
  return { width: Math.max(0, width - AXIS_WIDTH), height: Math.max(0, height - PLOT_TOP - PLOT_BOTTOM) };
}

export interface Buckets {
  /** Samples per bucket. */
  perBucket: number;
  /** The time of each bucket's last sample. */
  times: number[];
  /** One list per series: each bucket's mean of its present values, null when it has none. */
  values: Value[][];
}

/** Merges samples so that no bar is narrower than 5 pixels; lines and stacks keep every sample. */
export function bucketize(times: readonly number[], series: readonly (readonly Value[])[], kind: ChartKind, plotWidth: number): Buckets {
  const samples = times.length;
  const perBucket =
    kind === "bars" ? Math.max(1, Math.ceil(samples / Math.max(1, Math.floor(plotWidth / MIN_BAR_PIXELS)))) : 1;
  const count = Math.ceil(samples / perBucket);
  const bounds = Array.from({ length: count }, (_, bucket) => [bucket * perBucket, Math.min(samples, (bucket + 1) * perBucket)] as const);
  return {
    perBucket,
    times: bounds.map(([, end]) => times[end - 1] ?? 0),
    values: series.map((values) =>
      bounds.map(([start, end]) => {
        const present = values.slice(start, end).filter((value): value is number => value !== null);
        return present.length === 0 ? null : present.reduce((sum, value) => sum + value, 0) / present.length;
      }),
    ),
  };
}

/** The fixed top when given, else the nice top of the largest value (of the largest stack for "stacked"). */
export function scaleTop(kind: ChartKind, buckets: readonly (readonly Value[])[], fixedTop?: number): number {
  if (fixedTop !== undefined) return fixedTop;
  let largest = 0;
  if (kind === "stacked") {
    const count = Math.max(0, ...buckets.map((values) => values.length));
    for (let index = 0; index < count; index += 1) {
      largest = Math.max(largest, buckets.reduce<number>((sum, values) => sum + (values[index] ?? 0), 0));
    }
  } else {
    for (const values of buckets) for (const value of values) if (value !== null) largest = Math.max(largest, value);
  }
  return niceTop(largest);
}

/** x of bucket i: the right edge for a single bucket. */
export function bucketX(index: number, count: number, plotWidth: number): number {
  return count === 1 ? plotWidth : (index / (count - 1)) * plotWidth;
}

export function valueY(value: number, top: number, plotHeight: number): number {
  return PLOT_TOP + plotHeight - (value / top) * plotHeight;
}

/** The three grid lines: 0, half the top and the top. */
export function gridLines(top: number, plotHeight: number): { value: number; y: number }[] {
  return [0, top / 2, top].map((value) => ({ value, y: valueY(value, top, plotHeight) }));
}

export interface Bar {
  index: number;
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** The bars of the first series; empty buckets draw nothing. */
export function bars(values: readonly Value[], top: number, plotWidth: number, plotHeight: number): Bar[] {
  const count = values.length;
  if (count === 0) return [];
  const slot = plotWidth / count;
  const width = Math.max(2, Math.min(18, 0.62 * slot));
  const drawn: Bar[] = [];
  values.forEach((value, index) => {
    if (value === null) return;
    const height = Math.max(value > 0 ? 2 : 0, (value / top) * plotHeight);
    drawn.push({
      index,
      x: index * slot + (slot - width) / 2,
      y: PLOT_TOP + plotHeight - height,
      width,
      height,
      radius: Math.min(3, width / 2),
    });
  });
  return drawn;
}

export type Point = readonly [number, number];

/** The pieces of a line through the present buckets; a missing one ends a piece. */
export function linePieces(values: readonly Value[], top: number, plotWidth: number, plotHeight: number): Point[][] {
  const pieces: Point[][] = [];
  let piece: Point[] = [];
  values.forEach((value, index) => {
    if (value === null) {
      if (piece.length > 0) pieces.push(piece);
      piece = [];
      return;
    }
    piece.push([bucketX(index, values.length, plotWidth), valueY(value, top, plotHeight)]);
  });
  if (piece.length > 0) pieces.push(piece);
  return pieces;
}

export interface Band {
  /** The band's outline: along its top left to right, back along the series below. */
  area: Point[];
  /** The top line. */
  line: Point[];
}

/**
 * Stacked bands per series, in order, missing values counting as 0. Buckets
 * where every series is missing (the empty part of a window) split the bands,
 * so that part stays empty.
 */
export function stackedBands(series: readonly (readonly Value[])[], top: number, plotWidth: number, plotHeight: number): Band[][] {
  const count = Math.max(0, ...series.map((values) => values.length));
  const present = Array.from({ length: count }, (_, index) => series.some((values) => (values[index] ?? null) !== null));
  const runs: [number, number][] = [];
  for (let index = 0; index < count; index += 1) {
    if (!present[index]) continue;
    const last = runs.at(-1);
    if (last !== undefined && last[1] === index - 1) last[1] = index;
    else runs.push([index, index]);
  }
  const below = Array.from({ length: count }, () => 0);
  return series.map((values) => {
    const lower = [...below];
    values.forEach((value, index) => {
      below[index] = (below[index] ?? 0) + (value ?? 0);
    });
    return runs.map(([first, last]) => {
      const line: Point[] = [];
      const base: Point[] = [];
      for (let index = first; index <= last; index += 1) {
        const x = bucketX(index, count, plotWidth);
        line.push([x, valueY(below[index] ?? 0, top, plotHeight)]);
        base.push([x, valueY(lower[index] ?? 0, top, plotHeight)]);
      }
      return { line, area: [...line, ...base.reverse()] };
    });
  });
}

/** The bucket nearest to a pointer at this fraction of the plot width. */
export function nearestBucket(fraction: number, count: number): number {
  if (count <= 1) return 0;
  return Math.min(count - 1, Math.max(0, Math.round(fraction * (count - 1))));
}

/** The left time label: how long ago the window starts, or null with a single time. */
export function windowStartLabel(times: readonly number[]): string | null {
  const first = times[0];
  const last = times.at(-1);
  if (times.length < 2 || first === undefined || last === undefined) return null;
  const minutes = Math.round((last - first) / 60);
  return `${minutes === 0 ? "<1" : minutes} min ago`;
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** A Unix time as local hours, minutes and seconds. */
export function clockTime(seconds: number): string {
  const date = new Date(seconds * 1000);
  return `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`;
}

/** The rate format: grouped whole numbers from 100, whole from 10, one decimal below. */
export { compactNumber as formatRate } from "../model/dashboard";

/**
 * Counts as whole numbers, grouped. A small fraction (the half-way grid line
 * of a scale of 1, the mean of a bucket) keeps one decimal, so 0.5 does not
 * read as 1 beside the top line's 1.
 */
export function formatWhole(value: number): string {
  if (!Number.isInteger(value) && Math.abs(value) < 10) return value.toFixed(1);
  return Math.round(value).toLocaleString("en-US");
}

// The gauge: a half circle of radius 80 from (20, 96) to (180, 96) in a 200 by 108 box.
export const GAUGE_RADIUS = 80;
export const GAUGE_LENGTH = GAUGE_RADIUS * Math.PI;
export const GAUGE_PATH = "M 20 96 A 80 80 0 0 1 180 96";

export interface GaugeArc {
  /** Where the drawn stroke starts along the half circle, and its length. */
  start: number;
  length: number;
  round: boolean;
}

/** Each part's arc, laid end to end over max(maximum, sum of the parts, 1), so the arc never overflows. */
export function gaugeArcs(values: readonly number[], maximum: number): GaugeArc[] {
  const sum = values.reduce((total, value) => total + Math.max(0, value), 0);
  const total = Math.max(maximum, sum, 1);
  let at = 0;
  return values.map((value) => {
    const length = (Math.max(0, value) / total) * GAUGE_LENGTH;
    const start = at;
    at += length;
    // Long parts leave a small gap at each end, which their round caps fill.
    return length > 4 ? { start: start + 1, length: length - 2, round: true } : { start, length, round: false };
  });
}

/** A bar row's width in percent of its track: never under 1.5 %, the largest value at 100 %. */
export function barPercent(value: number, scale: number): number {
  return Math.max(1.5, (Math.max(0, value) / Math.max(1, scale)) * 100);
}

/** The scale of a bar list or segmented bars: the largest value, at least 1. */
export function barScale(values: readonly number[]): number {
  return Math.max(1, ...values);
}

/** A segmented bar's segments above 0, each as its percent of the bar. */
export function segmentShares(values: readonly number[]): { index: number; percent: number }[] {
  const total = values.reduce((sum, value) => sum + Math.max(0, value), 0);
  if (total <= 0) return [];
  return values.flatMap((value, index) => (value > 0 ? [{ index, percent: (value / total) * 100 }] : []));
}

// The event chart.
export const EVENT_PLOT_TOP = 10;
const EVENT_PLOT_BOTTOM = 22;

export interface EventAxis {
  start: number;
  now: number;
  plotWidth: number;
  plotHeight: number;
  top: number;
}

/** The event chart's axis: from an hour ago or the earliest event to now, scaled to the largest value or threshold. */
export function eventAxis(
  events: readonly { time: number; value: number }[],
  threshold: number | undefined,
  width: number,
  height: number,
  now = Date.now() / 1000,
): EventAxis {
  const start = Math.min(now - 3600, ...events.map((event) => event.time));
  const largest = Math.max(threshold ?? 0, ...events.map((event) => event.value));
  return {
    start,
    now,
    plotWidth: Math.max(0, width - AXIS_WIDTH),
    plotHeight: Math.max(0, height - EVENT_PLOT_TOP - EVENT_PLOT_BOTTOM),
    top: niceTop(largest),
  };
}

export function eventX(time: number, axis: EventAxis): number {
  return ((time - axis.start) / Math.max(1, axis.now - axis.start)) * axis.plotWidth;
}

export function eventY(value: number, axis: EventAxis): number {
  return EVENT_PLOT_TOP + axis.plotHeight - (value / axis.top) * axis.plotHeight;
}

/** An age: days from a day, hours from an hour, else minutes (at least 1). */
export function ageLabel(seconds: number): string {
  if (seconds >= 86400) return `${Math.round(seconds / 86400)} d ago`;
  if (seconds >= 3600) return `${Math.round(seconds / 3600)} h ago`;
  return `${Math.max(1, Math.round(seconds / 60))} min ago`;
}
