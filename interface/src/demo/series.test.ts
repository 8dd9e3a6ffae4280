import { describe, expect, it } from "vitest";
import { POINTS, endTime, generator, seedOf, synthesizeSeries } from "./series";

const NOW = 1_797_000_123_456;

describe("the demo series", () => {
  it("seeds from the id and draws from the 32-bit linear congruential generator", () => {
    expect(seedOf("")).toBe(7);
    expect(seedOf("a")).toBe(7 * 31 + 97);
    // Long ids wrap at 32 bits instead of losing precision.
    expect(seedOf("demo-".repeat(40))).toBeLessThan(2 ** 32);
    const random = generator(7);
    expect(random()).toBe(((7 * 1664525 + 1013904223) % 2 ** 32) / 2 ** 32);
  });

  it("gives the same curves for the same id at every load; only the end time moves", () => {
    const first = synthesizeSeries({ id: "demo-shop", engine: "postgres" }, NOW);
    const later = synthesizeSeries({ id: "demo-shop", engine: "postgres" }, NOW + 60_000);
    expect(later.values).toEqual(first.values);
    expect(later.times[0]).toBe((first.times[0] ?? 0) + 60);
    expect(synthesizeSeries({ id: "demo-other", engine: "postgres" }, NOW).values["rows.fetched"]).not.toEqual(first.values["rows.fetched"]);
  });

  it("ends on the last whole five seconds, with 720 points five seconds apart", () => {
    const series = synthesizeSeries({ id: "demo-cache", engine: "redis" }, NOW);
    expect(endTime(NOW)).toBe(1_797_000_120);
    expect(series.interval_seconds).toBe(5);
    expect(series.times).toHaveLength(POINTS);
    expect(series.times.at(-1)).toBe(1_797_000_120);
    expect(series.times.slice(0, 2)).toEqual([1_797_000_120 - 719 * 5, 1_797_000_120 - 718 * 5]);
    expect(series.values["keys"]?.every((value) => Number.isInteger(value) && (value ?? -1) >= 0)).toBe(true);
    expect(series.values["memory.max"]?.every((value) => value === 0)).toBe(true);
  });

  it("draws the wave metrics in listed order, whole metric by whole metric", () => {
    const series = synthesizeSeries({ id: "demo-clickhouse", engine: "clickhouse" }, NOW);
    const random = generator(seedOf("demo-clickhouse"));
    const wave = (base: number, amplitude: number, noise: number, i: number) =>
      Math.max(0, base + amplitude * Math.sin((2 * Math.PI * i) / 180) + 0.4 * amplitude * Math.sin(i / 23) + (random() - 0.5) * noise);
    const queries = Array.from({ length: POINTS }, (_, i) => wave(15, 4, 3, i));
    const running = Array.from({ length: POINTS }, (_, i) => Math.round(wave(2, 1, 1, i)));
    expect(series.values).toEqual({ queries, "queries.running": running, "memory.bytes": Array<number>(POINTS).fill(125829120) });
  });

  it("replays a captured series ending now, and probes as one point", () => {
    const captured = { interval_seconds: 5, times: [100, 105, 110], values: { "probe.latency_ms": [1, 2, 3] } };
    expect(synthesizeSeries({ id: "demo-sqlserver", engine: "sqlserver", captured }, NOW)).toEqual({
      interval_seconds: 5,
      times: [1_797_000_110, 1_797_000_115, 1_797_000_120],
      values: { "probe.latency_ms": [1, 2, 3] },
    });
    expect(synthesizeSeries({ id: "demo-qdrant", engine: "qdrant", latencyMs: 3.1 }, NOW).values).toEqual({ "probe.latency_ms": [3.1] });
    expect(synthesizeSeries({ id: "demo-opensearch", engine: "opensearch" }, NOW).values).toEqual({ "probe.latency_ms": [1.2] });
  });
});
