import { describe, expect, it } from "vitest";
import type { Series } from "../backend/types";
import { sparklinePoints } from "../model/series";
import {
  GAUGE_LENGTH,
  ageLabel,
  barPercent,
  bars,
  bucketX,
  bucketize,
  eventAxis,
  eventX,
  formatRate,
  formatWhole,
  gaugeArcs,
  gridLines,
  hitRatio,
  hitRatios,
  linePieces,
  nearestBucket,
  niceTop,
  plotSize,
  scaleTop,
  segmentShares,
  seriesWindow,
  stackedBands,
  sumValues,
  windowStartLabel,
  windowValues,
  type Value,
} from "./geometry";

const series = (times: number[], values: Record<string, Value[]>, interval = 5): Series => ({
  interval_seconds: interval,
  times,
  values,
});

describe("seriesWindow", () => {
  it("pads 3 samples in a 180-sample window with 177 empty slots on the left", () => {
    const window = seriesWindow(series([1000, 1005, 1010], { a: [1, 2, 3] }), 180);
    expect(window.times).toHaveLength(180);
    expect(window.times.slice(0, 2)).toEqual([1000 - 177 * 5, 1000 - 176 * 5]);
    expect(window.times.slice(-4)).toEqual([995, 1000, 1005, 1010]);
    const values = windowValues(window, "a");
    expect(values.slice(0, 177).every((value) => value === null)).toBe(true);
    expect(values.slice(-3)).toEqual([1, 2, 3]);
    // The three points sit at the right edge and the axis spans the whole window.
    const pieces = linePieces(values, 4, 356, 150);
    expect(pieces).toHaveLength(1);
    expect(pieces[0]?.map(([x]) => x.toFixed(3))).toEqual([(177 / 179) * 356, (178 / 179) * 356, 356].map((x) => x.toFixed(3)));
    expect(windowStartLabel(window.times)).toBe("15 min ago");
  });

  it("keeps the last samples of a longer series and steps back from now without any", () => {
    const long = seriesWindow(series([10, 20, 30, 40], { a: [1, 2, 3, 4] }, 10), 2);
    expect(long).toEqual({ times: [30, 40], values: { a: [3, 4] } });
    const none = seriesWindow(undefined, 3, 100);
    expect(none.times).toEqual([85, 90, 95]);
    expect(windowValues(none, "missing")).toEqual([null, null, null]);
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a series without times", { interval_seconds: 5, values: {} }],
  ])("reads %s as no samples", (_case, value) => {
    expect(seriesWindow(value as Series, 2, 100).times).toEqual([90, 95]);
  });
});

describe("time chart geometry", () => {
  it("merges a 720-sample window into 66 bars of 11 samples on a 400-pixel bar chart", () => {
    const plot = plotSize(400, 180);
    expect(plot).toEqual({ width: 356, height: 150 });
    const values: Value[] = Array.from({ length: 720 }, (_, index) => (index % 2 === 0 ? index : null));
    const buckets = bucketize(Array.from({ length: 720 }, (_, index) => index), [values], "bars", plot.width);
    expect(buckets.perBucket).toBe(11);
    expect(buckets.times).toHaveLength(66);
    // The last bar averages the remaining 5 samples (715 to 719), present ones only.
    expect(buckets.times.at(-1)).toBe(719);
    expect(buckets.values[0]?.at(-1)).toBe((716 + 718) / 2);
    expect(buckets.values[0]?.[0]).toBe((0 + 2 + 4 + 6 + 8 + 10) / 6);
  });

  it.each<[string, Value[][], "bars" | "lines" | "stacked", number]>([
    ["all null", [[null, null]], "lines", 1],
    ["all zero", [[0, 0]], "bars", 1],
    ["lines by the largest value", [[1, 7], [3, null]], "lines", 8],
    ["stacked by the largest sum", [[1, 7], [3, null]], "stacked", 8],
    ["stacked with nulls as 0", [[4, 1], [null, 3.5]], "stacked", 5],
  ])("scales %s", (_case, values, kind, top) => {
    expect(scaleTop(kind, values)).toBe(top);
  });

  it("labels the grid 0, half and the top, with 1 when there is nothing to scale", () => {
    expect(gridLines(scaleTop("lines", [[null, 0]]), 100)).toEqual([
      { value: 0, y: 108 },
      { value: 0.5, y: 58 },
      { value: 1, y: 8 },
    ]);
    expect(scaleTop("bars", [[50]], 20)).toBe(20);
  });

  it.each<[number, number]>([
    [0, 1],
    [-3, 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
    [1, 1],
    [1.2, 1.5],
    [2.2, 2.5],
    [7, 8],
    [9, 10],
    [10, 10],
    [1000, 1000],
    [1001, 1500],
    [0.3, 0.3],
    [0.031, 0.04],
    [45000, 50000],
  ])("puts the nice top of %d at %d", (value, top) => {
    expect(niceTop(value)).toBe(top);
  });

  it("places a single bucket at the right edge and spreads the others", () => {
    expect(bucketX(0, 1, 300)).toBe(300);
    expect([0, 1, 2].map((index) => bucketX(index, 3, 300))).toEqual([0, 150, 300]);
    expect(windowStartLabel([500])).toBeNull();
    expect(linePieces([5], 10, 300, 100)).toEqual([[[300, 58]]]);
  });

  it.each<[number[], string | null]>([
    [[0, 20], "<1 min ago"],
    [[0, 29], "<1 min ago"],
    [[0, 30], "1 min ago"],
    [[0, 3595], "60 min ago"],
  ])("labels the start of times %j as %s", (times, label) => {
    expect(windowStartLabel(times)).toBe(label);
  });

  it("draws bars at least 2 pixels wide and tall, at most 18 wide, nothing for null", () => {
    const drawn = bars([0, 0.001, null, 10], 10, 400, 100);
    expect(drawn.map((bar) => bar.index)).toEqual([0, 1, 3]);
    expect(drawn[0]).toMatchObject({ height: 0, width: 18, x: 41, radius: 3 });
    expect(drawn[1]?.height).toBe(2);
    expect(drawn[2]).toMatchObject({ height: 100, y: 8 });
    const narrow = bars([1, 1, 1], 1, 6, 100);
    expect(narrow[0]?.width).toBe(2);
    expect(narrow[0]?.radius).toBe(1);
  });

  it("ends a line at a null and starts a new piece after it", () => {
    const pieces = linePieces([1, 2, null, 3, null], 4, 40, 100);
    expect(pieces.map((piece) => piece.map(([x]) => x))).toEqual([[0, 10], [30]]);
  });

  it("stacks series in order and leaves slots where every series is missing empty", () => {
    const [first, second] = stackedBands(
      [
        [null, 1, 2],
        [null, 1, null],
      ],
      4,
      20,
      100,
    );
    expect(first?.[0]?.line).toEqual([
      [10, 83],
      [20, 58],
    ]);
    // The second band sits on the first; its missing value counts as 0.
    expect(second?.[0]?.line).toEqual([
      [10, 58],
      [20, 58],
    ]);
    expect(second?.[0]?.area.slice(2)).toEqual([
      [20, 58],
      [10, 83],
    ]);
  });

  it.each<[number, number, number]>([
    [0, 10, 0],
    [0.5, 10, 5],
    [0.54, 10, 5],
    [0.56, 10, 5],
    [-1, 10, 0],
    [2, 10, 9],
    [0.7, 1, 0],
  ])("picks, at fraction %d of %d buckets, bucket %d", (fraction, count, bucket) => {
    expect(nearestBucket(fraction, count)).toBe(bucket);
  });
});

describe("series readings", () => {
  it.each<[string, Value[] | undefined, Value[] | undefined, number | undefined]>([
    ["hits over hits and misses", [9, 9], [1, 1], 0.9],
    ["nulls as 0", [null, 3], [1, null], 0.75],
    ["a missing list", [1], undefined, undefined],
    ["both sums 0", [0, null], [0], undefined],
    ["only the last 60 samples", [...Array.from({ length: 10 }, () => 0), ...Array.from({ length: 60 }, () => 1)], Array.from({ length: 70 }, () => 0), 1],
  ])("hit ratio: %s", (_case, hits, misses, ratio) => {
    expect(hitRatio(hits, misses)).toBe(ratio);
  });

  it("gives per-sample hit ratios, empty where the hit is missing or both are 0", () => {
    expect(hitRatios([3, null, 0, 1], [1, 1, 0])).toEqual([0.75, null, null, 1]);
    expect(sumValues([[1, null], [2, 5, 1]])).toEqual([3, 5, 1]);
  });

  it.each<[number, string]>([
    [0, "0.0"],
    [9.96, "10.0"],
    [9.94, "9.9"],
    [10, "10"],
    [99.4, "99"],
    [100, "100"],
    [123456.7, "123,457"],
  ])("formats the rate %d as %s", (value, text) => {
    expect(formatRate(value)).toBe(text);
  });

  it.each<[number, string]>([
    [0, "0"],
    [0.5, "0.5"],
    [1, "1"],
    [12.6, "13"],
    [1500, "1,500"],
  ])("formats the count %d as %s", (value, text) => {
    expect(formatWhole(value)).toBe(text);
  });

  it("draws no sparkline for a single sample", () => {
    expect(sparklinePoints([4], 120, 28)).toBe("");
  });
});

describe("gauge, bars and events", () => {
  it("scales a gauge to the sum when the parts exceed the maximum, so the arc is exactly full", () => {
    const arcs = gaugeArcs([60, 60], 100);
    expect(arcs.map((arc) => arc.start)).toEqual([1, GAUGE_LENGTH / 2 + 1]);
    expect(arcs.every((arc) => Math.abs(arc.length - (GAUGE_LENGTH / 2 - 2)) < 1e-9)).toBe(true);
    const last = arcs[1];
    expect(last === undefined ? 0 : last.start + last.length + 1).toBeCloseTo(GAUGE_LENGTH);
  });

  it("draws short gauge parts as they are with flat ends, and an empty gauge over 1", () => {
    expect(gaugeArcs([1, 0], 100)).toEqual([
      { start: 0, length: GAUGE_LENGTH / 100, round: false },
      { start: GAUGE_LENGTH / 100, length: 0, round: false },
    ]);
    expect(gaugeArcs([0], 0)).toEqual([{ start: 0, length: 0, round: false }]);
  });

  it.each<[number, number, number]>([
    [0, 10, 1.5],
    [10, 10, 100],
    [5, 10, 50],
    [0.01, 0, 1.5],
    [1, 0.5, 100],
  ])("gives a bar of %d over scale %d a width of %d %", (value, scale, percent) => {
    expect(barPercent(value, scale)).toBe(percent);
  });

  it("divides a segmented bar among its segments above 0", () => {
    expect(segmentShares([30, 0, 10])).toEqual([
      { index: 0, percent: 75 },
      { index: 2, percent: 25 },
    ]);
    expect(segmentShares([0, 0])).toEqual([]);
  });

  it("starts an event axis 5 hours back for an event 5 hours old", () => {
    const now = 100_000;
    const axis = eventAxis([{ time: now - 18000, value: 3 }], undefined, 444, 150, now);
    expect(axis).toMatchObject({ start: now - 18000, plotWidth: 400, plotHeight: 118, top: 3 });
    expect(ageLabel(now - axis.start)).toBe("5 h ago");
    expect(eventX(now - 9000, axis)).toBe(200);
  });

  it("spans the last hour without events and scales to a threshold above the values", () => {
    const axis = eventAxis([{ time: 990, value: 2 }], 7, 100, 150, 1000);
    expect(axis.start).toBe(1000 - 3600);
    expect(axis.top).toBe(8);
  });

  it.each<[number, string]>([
    [0, "1 min ago"],
    [89, "1 min ago"],
    [90, "2 min ago"],
    [3599, "60 min ago"],
    [3600, "1 h ago"],
    [86399, "24 h ago"],
    [86400, "1 d ago"],
    [200000, "2 d ago"],
  ])("reads an age of %d seconds as %s", (seconds, label) => {
    expect(ageLabel(seconds)).toBe(label);
  });
});
