// The keyspace of the demo's Redis-protocol caches. The captured server held
// a few dozen keys of each kind; the demo holds as many as its overview, its
// charts and DBSIZE report, in the order SCAN hands them out, and its Keys and
// Memory views page and sample that one list as the engine does a server's.

import type { JsonValue } from "../backend/types";
import { isObject } from "../connection/reportFields";
import { generator, seedOf } from "./series";

type Report = { [key: string]: JsonValue };

export interface DemoKey {
  key: string;
  type: string;
  ttl_ms: number;
  bytes: number;
}

/** Kinds of keys: a numbered run of each, or a single key. */
const KINDS: readonly { name: string; type: string; bytes: number; first?: number; count?: number; ttlMs?: number }[] = [
  { name: "session:user-", type: "string", bytes: 88, first: 1001, count: 2410, ttlMs: 3_436_951 },
  { name: "rate:merchant-", type: "hash", bytes: 104, first: 201, count: 1291 },
  { name: "queue:webhooks", type: "list", bytes: 168 },
  { name: "risk:scores", type: "zset", bytes: 152 },
  { name: "config:feature-flags", type: "string", bytes: 88 },
  { name: "blocked:cards", type: "set", bytes: 72 },
];

/** Every key of the demo cache, shuffled once into a fixed SCAN order. */
export function demoKeyspace(): DemoKey[] {
  const keys: DemoKey[] = KINDS.flatMap(({ name, type, bytes, first, count, ttlMs }) =>
    first === undefined || count === undefined
      ? [{ key: name, type, ttl_ms: -1, bytes }]
      : Array.from({ length: count }, (_, index) => ({
          key: `${name}${first + index}`,
          type,
          // Sessions were written one after another, so each lives a little longer than the one before.
          ttl_ms: ttlMs === undefined ? -1 : ttlMs + 9 * index,
          bytes,
        })),
  );
  const random = generator(seedOf("demo-keyspace"));
  for (let index = keys.length - 1; index > 0; index -= 1) {
    const other = Math.floor(random() * (index + 1));
    [keys[index], keys[other]] = [keys[other] as DemoKey, keys[index] as DemoKey];
  }
  return keys;
}

/** The keys of a captured keys report. */
export function readKeyspace(report: JsonValue | undefined): DemoKey[] {
  const keys = isObject(report) ? report["keys"] : undefined;
  if (!Array.isArray(keys)) return [];
  return keys.flatMap((each) => {
    if (!isObject(each)) return [];
    const { key, type, ttl_ms, bytes } = each;
    return typeof key === "string" && typeof type === "string" && typeof ttl_ms === "number" && typeof bytes === "number" ? [{ key, type, ttl_ms, bytes }] : [];
  });
}

/** The overview's keyspace row of database 0. */
export function keyspaceRow(keys: readonly DemoKey[]): Report {
  return { db: 0, keys: keys.length, expires: keys.filter((key) => key.ttl_ms >= 0).length };
}

/** The memory view's pattern of a key: up to its first "/", ":" or "|" and a "*"; a key starting with one is its own. */
export function keyPatternOf(key: string): string {
  const at = key.search(/[/:|]/);
  return at <= 0 ? key : `${key.slice(0, at + 1)}*`;
}

/** The memory view's sample size parameter: a whole number held between 100 and 20,000, else 2,000. */
export function sampleSizeOf(params: JsonValue | undefined): number {
  const size = isObject(params) ? params["sample"] : undefined;
  return typeof size === "number" && Number.isInteger(size) && size >= 0 ? Math.min(20_000, Math.max(100, size)) : 2000;
}

const SCAN_PAGE = 500;
const byBytesThen = <T>(name: (item: T) => string, bytes: (item: T) => number) => (a: T, b: T) =>
  bytes(b) - bytes(a) || (name(a) < name(b) ? -1 : name(a) > name(b) ? 1 : 0);

/**
 * The memory view's sample of the keyspace: SCAN pages of 500 until the sample
 * size is reached or the scan ends, the first sample-size keys measured, their
 * patterns scaled to the whole database when the scan did not end.
 */
export function memorySample(keys: readonly DemoKey[], sampleSize: number): Report {
  const collected = Math.min(keys.length, Math.ceil(sampleSize / SCAN_PAGE) * SCAN_PAGE);
  const complete = collected === keys.length;
  const rows = keys.slice(0, Math.min(collected, sampleSize));
  const scale = complete || rows.length === 0 ? 1 : Math.max(keys.length, rows.length) / rows.length;
  const totals = new Map<string, { keys: number; bytes: number; types: Map<string, number> }>();
  for (const row of rows) {
    const pattern = keyPatternOf(row.key);
    const total = totals.get(pattern) ?? { keys: 0, bytes: 0, types: new Map<string, number>() };
    total.keys += 1;
    total.bytes += row.bytes;
    total.types.set(row.type, (total.types.get(row.type) ?? 0) + 1);
    totals.set(pattern, total);
  }
  const patterns = [...totals]
    .map(([pattern, total]) => ({
      pattern,
      keys: total.keys,
      bytes: total.bytes,
      estimated_bytes: Math.trunc(total.bytes * scale),
      // The most frequent type, the first in byte order among equals.
      type: [...total.types].sort(byBytesThen(([type]) => type, ([, count]) => count))[0]?.[0] ?? "",
    }))
    .sort(byBytesThen((pattern) => pattern.pattern, (pattern) => pattern.bytes))
    .slice(0, 50);
  const largest = rows
    .map(({ key, type, bytes }) => ({ key, type, bytes }))
    .sort(byBytesThen((row) => row.key, (row) => row.bytes))
    .slice(0, 25);
  return { scanned: rows.length, complete, time_limited: false, patterns, largest, truncated: false };
}
