// Metric series for demo connections: the same id always draws the same
// curves (a seeded linear congruential generator), only the end time moves.

import type { EngineKind, JsonValue, Series } from "../backend/types";
import type { Payloads } from "./dataSet";

export const INTERVAL_SECONDS = 5;
export const POINTS = 720;

/** The generator's seed for a connection id. */
export function seedOf(id: string): number {
  let seed = 7;
  for (let index = 0; index < id.length; index += 1) {
    seed = (Math.imul(seed, 31) + id.charCodeAt(index)) >>> 0;
  }
  return seed;
}

/** Draws numbers in [0, 1) from a seed, the seed advancing with each one. */
export function generator(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

/** The end time of the series for a clock reading, in seconds. */
export function endTime(nowMs: number): number {
  return Math.floor(nowMs / (INTERVAL_SECONDS * 1000)) * INTERVAL_SECONDS;
}

type Metric = (number | null)[];

/** One engine's metrics, with the wave draws made in listed order. */
type Recipe = (wave: WaveMaker, each: (value: (index: number) => number) => Metric) => Record<string, Metric>;
type WaveMaker = (base: number, amplitude: number, noise: number, options?: { period?: number; rounded?: boolean }) => Metric;

const RECIPES: Partial<Record<EngineKind, Recipe>> = {
  vector: (_wave, each) => ({
    vectors: each((i) => 7400 + Math.round(0.85 * i)),
    "file.bytes": each((i) => 10_500_000 + 1300 * i),
  }),
  sqlite: (wave, each) => ({
    "file.bytes": each(() => 69611520),
    "wal.bytes": wave(2100000, 1500000, 300000, { period: 60 }),
    "pages.used": each(() => 47_400_000),
    "pages.free": each(() => 22200000),
  }),
  clickhouse: (wave, each) => ({
    queries: wave(15, 4, 3),
    "queries.running": wave(2, 1, 1, { rounded: true }),
    "memory.bytes": each(() => 125829120),
  }),
  mongodb: (wave, each) => ({
    operations: wave(8, 3, 2),
    connections: wave(6, 1, 1, { rounded: true }),
    "memory.resident": each(() => 96468992),
  }),
  mysql: (wave, each) => ({
    queries: wave(12, 5, 4),
    "connections.connected": wave(6, 1, 1, { rounded: true }),
    "connections.running": wave(2, 1, 1, { rounded: true }),
    "innodb.row_lock_waits_now": each(() => 1),
  }),
  postgres: (wave, each) => ({
    "connections.active": wave(2, 1, 1.5, { rounded: true }),
    "connections.idle": wave(1, 0.6, 1, { rounded: true }),
    "connections.idle_in_transaction": wave(0.4, 0.4, 0.6, { rounded: true }),
    "connections.waiting": each(() => 1),
    "transactions.longest_seconds": each((i) => 1800 + 5 * i),
    "transactions.commits": wave(7, 3, 4),
    "transactions.rollbacks": wave(0.05, 0.05, 0.1),
    "blocks.hit": wave(3200, 900, 800),
    "blocks.read": wave(2, 2, 3),
    "rows.fetched": wave(2400, 700, 600),
    "rows.inserted": wave(1.2, 1, 1.5),
    "rows.updated": wave(4, 2, 2),
    "rows.deleted": wave(0.2, 0.2, 0.3),
    "temp.bytes": each(() => 0),
    deadlocks: each(() => 0),
  }),
  redis: (wave, each) => ({
    "memory.used": wave(2600000, 200000, 50000, { period: 300 }),
    "memory.max": each(() => 0),
    "memory.rss": wave(29000000, 400000, 100000, { period: 300 }),
    "memory.fragmentation": wave(10.5, 0.3, 0.1),
    "clients.connected": wave(4, 1, 1, { rounded: true }),
    "clients.blocked": each(() => 1),
    keys: wave(3705, 20, 4, { period: 400, rounded: true }),
    commands: wave(1450, 500, 300),
    "keyspace.hits": wave(980, 300, 200),
    "keyspace.misses": wave(12, 8, 8),
    "keys.evicted": each(() => 0),
    "keys.expired": wave(0.4, 0.3, 0.4),
    "net.input_bytes": wave(52000, 15000, 8000),
    "net.output_bytes": wave(98000, 30000, 15000),
    "connections.received": wave(0.3, 0.2, 0.3),
  }),
};

/** The number at a dotted path of a report, or undefined. */
function numberAt(report: JsonValue | undefined, path: string): number | undefined {
  let value = report;
  for (const key of path.split(".")) {
    if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
    value = value[key];
  }
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

type Anchor = (payloads: Payloads) => number | undefined;
const at =
  (view: string, path: string): Anchor =>
  (payloads) =>
    numberAt(payloads[view], path);

/**
 * The level metrics whose last point is a figure the connection's reports also
 * show: the series ends at that figure, so the dashboard, the charts and the
 * views of one demo connection never contradict each other.
 */
const ANCHORS: Partial<Record<EngineKind, Record<string, Anchor>>> = {
  vector: { vectors: at("overview", "vectors"), "file.bytes": at("overview", "file_bytes") },
  sqlite: {
    "file.bytes": at("overview", "file_bytes"),
    "wal.bytes": at("overview", "wal_bytes"),
    "pages.used": (payloads) => {
      const pages = numberAt(payloads["overview"], "page_count");
      const free = numberAt(payloads["overview"], "freelist_count");
      const size = numberAt(payloads["overview"], "page_size");
      return pages === undefined || free === undefined || size === undefined ? undefined : (pages - free) * size;
    },
    "pages.free": (payloads) => {
      const free = numberAt(payloads["overview"], "freelist_count");
      const size = numberAt(payloads["overview"], "page_size");
      return free === undefined || size === undefined ? undefined : free * size;
    },
  },
  clickhouse: { "queries.running": at("overview", "running"), "memory.bytes": at("overview", "memory_bytes") },
  mysql: {
    "connections.connected": at("overview", "connections"),
    "connections.running": at("overview", "running"),
    "innodb.row_lock_waits_now": at("overview", "row_lock_waits"),
  },
  postgres: {
    "connections.active": at("overview", "connections.active"),
    "connections.idle": at("overview", "connections.idle"),
    "connections.idle_in_transaction": at("overview", "connections.idle_in_transaction"),
    "connections.waiting": at("overview", "connections.waiting_on_locks"),
    "transactions.longest_seconds": at("overview", "longest_transaction_seconds"),
  },
  redis: {
    "memory.used": at("overview", "used_memory_bytes"),
    "memory.max": at("overview", "max_memory_bytes"),
    "memory.rss": at("memory", "rss_bytes"),
    "memory.fragmentation": at("overview", "fragmentation_ratio"),
    "clients.connected": at("overview", "connected_clients"),
    "clients.blocked": at("overview", "blocked_clients"),
    keys: (payloads) => {
      const keyspace = (payloads["overview"] as { keyspace?: unknown } | undefined)?.keyspace;
      if (!Array.isArray(keyspace)) return undefined;
      return keyspace.reduce<number>((sum, entry: JsonValue) => sum + (numberAt(entry, "keys") ?? 0), 0);
    },
  },
};

/** The metric scaled so that its last point is the figure; whole numbers stay whole. */
function endAt(values: Metric, figure: number): Metric {
  const last = values.at(-1);
  if (last === null || last === undefined || last === 0) return values.map(() => figure);
  const whole = values.every((value) => value === null || Number.isInteger(value));
  const scaled = values.map((value) => (value === null ? null : (value * figure) / last));
  const shaped = whole ? scaled.map((value) => (value === null ? null : Math.round(value))) : scaled;
  shaped[shaped.length - 1] = figure;
  return shaped;
}

export interface SeriesSource {
  id: string;
  engine: EngineKind;
  /** The captured series (SQL Server), replayed with its times moved to now. */
  captured?: Series | undefined;
  /** The overview's probe latency (Qdrant, Cassandra). */
  latencyMs?: number | undefined;
  /** The connection's reports by view, whose figures the series end at. */
  payloads?: Payloads | undefined;
}

/** The demo series of a connection at the given clock reading. */
export function synthesizeSeries(source: SeriesSource, nowMs: number): Series {
  const end = endTime(nowMs);
  if (source.engine === "sqlserver" && source.captured !== undefined) {
    const { times, values } = source.captured;
    const last = times.at(-1) ?? end;
    return { interval_seconds: source.captured.interval_seconds, times: times.map((time) => time - last + end), values: { ...values } };
  }
  if (source.engine === "opensearch") return { interval_seconds: INTERVAL_SECONDS, times: [end], values: { "probe.latency_ms": [1.2] } };
  if (source.engine === "qdrant" || source.engine === "cassandra") {
    return { interval_seconds: INTERVAL_SECONDS, times: [end], values: { "probe.latency_ms": [source.latencyMs ?? null] } };
  }

  const times = Array.from({ length: POINTS }, (_, i) => end - (POINTS - 1 - i) * INTERVAL_SECONDS);
  const recipe = RECIPES[source.engine];
  if (recipe === undefined) return { interval_seconds: INTERVAL_SECONDS, times, values: {} };
  const random = generator(seedOf(source.id));
  const each = (value: (index: number) => number): Metric => times.map((_, i) => value(i));
  const wave: WaveMaker = (base, amplitude, noise, { period = 180, rounded = false } = {}) =>
    times.map((_, i) => {
      const value = Math.max(0, base + amplitude * Math.sin((2 * Math.PI * i) / period) + 0.4 * amplitude * Math.sin(i / 23) + (random() - 0.5) * noise);
      return rounded ? Math.round(value) : value;
    });
  const values = recipe(wave, each);
  for (const [metric, anchor] of Object.entries(ANCHORS[source.engine] ?? {})) {
    const figure = source.payloads === undefined ? undefined : anchor(source.payloads);
    const metricValues = values[metric];
    if (figure !== undefined && metricValues !== undefined) values[metric] = endAt(metricValues, figure);
  }
  return { interval_seconds: INTERVAL_SECONDS, times, values };
}
