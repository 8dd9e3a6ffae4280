// The Redis screens' rules: the overview's derived figures, memory warnings,
// key lifetimes, client groups and filters, slow log texts and the vector
// screen's sums and labels.

import type { JsonValue, Series } from "../../backend/types";
import { hitRatio } from "../../charts/geometry";
import { formatMilliseconds, formatSeconds, matchesAllWords } from "../../format/format";
import { flag, isObject, listOf, numberOf, numberOrNull, objectOf, recordsOf, textOf, textOrNull, textsOf, type JsonObject } from "../../connection/reportFields";
import { lastValue, metricValues } from "../../model/series";

export const MEMORY_CRITICAL = 0.9;

/** Used over the limit reaches 90 %; never without a limit. */
export function memoryCritical(used: number, max: number): boolean {
  return max > 0 && used / max >= MEMORY_CRITICAL;
}

export interface OverviewFigures {
  operations: number | null;
  used: number;
  max: number;
  hit: number | null;
  keys: number;
  expires: number;
}

export function overviewFigures(report: JsonObject, series: Series | undefined): OverviewFigures {
  const keyspace = recordsOf(report, "keyspace", (row) => ({ keys: numberOf(row, "keys"), expires: numberOf(row, "expires") }));
  return {
    operations: lastValue(metricValues(series, "commands")) ?? numberOrNull(report, "ops_per_second"),
    used: numberOf(report, "used_memory_bytes"),
    max: numberOf(report, "max_memory_bytes"),
    hit: hitRatio(series?.values["keyspace.hits"], series?.values["keyspace.misses"], 60) ?? numberOrNull(report, "hit_ratio"),
    keys: keyspace.reduce((sum, row) => sum + row.keys, 0),
    expires: keyspace.reduce((sum, row) => sum + row.expires, 0),
  };
}

const FRAGMENTATION_RATIO = 1.5;
const FRAGMENTATION_BYTES = 100 * 1024 * 1024;

/** Fragmentation matters above 1.5 only once the data is above 100 MiB. */
export function fragmentationWarning(ratio: number | null, used: number): boolean {
  return ratio !== null && ratio > FRAGMENTATION_RATIO && used > FRAGMENTATION_BYTES;
}

/** The colours of the breakdown's parts, in turn. */
export const BREAKDOWN_COLOURS = [
  "var(--blue)",
  "var(--breakdown-violet)",
  "var(--breakdown-green)",
  "var(--breakdown-amber)",
  "var(--breakdown-pink)",
  "var(--breakdown-cyan)",
  "var(--soft)",
];

export function breakdownColour(index: number): string {
  return BREAKDOWN_COLOURS[index % BREAKDOWN_COLOURS.length] ?? "var(--soft)";
}

export interface MemorySample {
  scanned: number;
  complete: boolean;
  /** The view's time limit stopped the scan or the measuring: the sample is what was measured by then. */
  time_limited: boolean;
  /** Keys found were left unmeasured, or patterns or largest keys left unlisted, to keep the answer within its size. */
  truncated: boolean;
  patterns: { pattern: string; type: string; keys: number; bytes: number; estimated_bytes: number }[];
  largest: { key: string; type: string; bytes: number }[];
}

export function readSample(report: JsonObject): MemorySample {
  const sample = objectOf(report["sample"]);
  return {
    scanned: numberOf(sample, "scanned"),
    complete: flag(sample, "complete"),
    time_limited: flag(sample, "time_limited"),
    truncated: flag(sample, "truncated"),
    patterns: recordsOf(sample, "patterns", (row) => ({
      pattern: textOf(row, "pattern"),
      type: textOf(row, "type"),
      keys: numberOf(row, "keys"),
      bytes: numberOf(row, "bytes"),
      estimated_bytes: numberOf(row, "estimated_bytes"),
    })),
    largest: recordsOf(sample, "largest", (row) => ({ key: textOf(row, "key"), type: textOf(row, "type"), bytes: numberOf(row, "bytes") })),
  };
}

/** The memory screen's footnote before its refresh note. */
export function sampleFootnote(sample: Pick<MemorySample, "scanned" | "complete" | "time_limited" | "truncated">, keys: number): string {
  const count = (value: number) => value.toLocaleString("en-US");
  const partial = sample.time_limited ? " before the view reached its time limit" : "";
  const head = sample.complete
    ? `All ${count(sample.scanned)} keys measured`
    : `${count(sample.scanned)} of ${count(keys)} keys sampled${partial}, estimates scaled to the whole database`;
  // The report does not say which was cut: the keys measured, or the pattern and largest-key lists.
  const cut = sample.truncated ? " · long key names passed the answer's size limit, so some keys were left out of the sample or its lists" : "";
  return `${head} with SCAN and MEMORY USAGE${cut}`;
}

/** A key's time to live: "no expiry" for -1, "gone" for any other negative value. */
export function expiresText(ttlMs: number): string {
  if (ttlMs === -1) return "no expiry";
  if (ttlMs < 0) return "gone";
  return formatSeconds(ttlMs / 1000);
}

/**
 * The key browser's word for pages that passed the answer's size limit: their
 * keys past it were left out, and the cursor already points after them, so
 * "Load more" goes on without them.
 */
export function keysLeftOutText(pages: number, more: boolean): string {
  const which = pages === 1 ? "a page" : `${pages.toLocaleString("en-US")} pages`;
  const head = `Some keys of ${which} were left out: ${pages === 1 ? "the page" : "each"} passed the answer's size limit.`;
  return more ? `${head} "Load more" goes on after them and does not load them.` : head;
}

/** The pattern a submitted text applies: trimmed, "*" when blank. */
export function appliedPattern(text: string): string {
  const trimmed = text.trim();
  return trimmed === "" ? "*" : trimmed;
}

export interface Client {
  id: string;
  addr: string;
  name: string;
  user: string;
  library: string;
  kind: string;
  is_self: boolean;
  in_transaction: boolean;
  command: string | null;
  db: number | null;
  age_seconds: number | null;
  idle_seconds: number;
  memory_bytes: number;
  output_buffer_bytes: number;
  query_buffer_bytes: number;
  subscriptions: number;
  commands: number | null;
  flags: string;
}

const idText = (value: JsonValue | undefined) => (typeof value === "number" || typeof value === "string" ? String(value) : "");

export function readClients(value: JsonValue | undefined) {
  const report = objectOf(value);
  const clients = recordsOf(report, "clients", (row): Client => ({
    id: idText(row["id"]),
    addr: textOf(row, "addr"),
    name: textOf(row, "name"),
    user: textOf(row, "user"),
    library: textOf(row, "library"),
    kind: textOf(row, "kind"),
    is_self: flag(row, "is_self"),
    in_transaction: flag(row, "in_transaction"),
    command: textOrNull(row, "command"),
    db: numberOrNull(row, "db"),
    age_seconds: numberOrNull(row, "age_seconds"),
    idle_seconds: numberOf(row, "idle_seconds"),
    memory_bytes: numberOf(row, "memory_bytes"),
    output_buffer_bytes: numberOf(row, "output_buffer_bytes"),
    query_buffer_bytes: numberOf(row, "query_buffer_bytes"),
    subscriptions: numberOf(row, "subscriptions"),
    commands: numberOrNull(row, "commands"),
    flags: textOf(row, "flags"),
  }));
  return {
    clients,
    connected: numberOrNull(report, "connected") ?? clients.length,
    max_clients: numberOrNull(report, "max_clients"),
    blocked: numberOf(report, "blocked"),
    truncated: flag(report, "truncated"),
  };
}

/** What the clients screen says when the back end listed only part of CLIENT LIST. */
export function clientsLeftOutText(listed: number): string {
  return (
    `CLIENT LIST passed the answer's size limit: ${listed.toLocaleString("en-US")} clients are listed and the others were left out. ` +
    "The groups, the filters and the Pub/sub and Client memory cards count the listed clients only."
  );
}

export const OUTPUT_BUFFER_WARNING = 32 * 1024 * 1024;
const IDLE_SECONDS = 3600;

export function isIdle(client: Pick<Client, "kind" | "idle_seconds">): boolean {
  return client.kind === "normal" && client.idle_seconds > IDLE_SECONDS;
}

/** The group of a client: its name, else its library, else its address without the port. */
export function clientGroup(client: Pick<Client, "name" | "library" | "addr">): string {
  if (client.name !== "") return client.name;
  if (client.library !== "") return client.library;
  return client.addr.replace(/:\d+$/, "");
}

/** The largest groups by number of clients, ties in order of first appearance. */
export function clientGroups(clients: readonly Client[], limit = 8): { group: string; clients: number }[] {
  const counts = new Map<string, number>();
  for (const client of clients) counts.set(clientGroup(client), (counts.get(clientGroup(client)) ?? 0) + 1);
  return [...counts].map(([group, count]) => ({ group, clients: count })).sort((a, b) => b.clients - a.clients).slice(0, limit);
}

export type ClientFilter = "all" | "idle" | "blocked" | "pubsub" | "replication";

export function passesClientFilter(client: Client, kind: ClientFilter, words: string): boolean {
  const ofKind =
    kind === "all" ||
    (kind === "idle" && isIdle(client)) ||
    (kind === "blocked" && client.kind === "blocked") ||
    (kind === "pubsub" && client.kind === "pubsub") ||
    (kind === "replication" && (client.kind === "replica" || client.kind === "primary"));
  return ofKind && matchesAllWords(words, client.id, client.addr, client.name, client.user, client.library, client.command, client.kind);
}

export const KIND_TONES: Readonly<Record<string, "info" | "good" | "warning" | "critical">> = {
  replica: "info",
  primary: "info",
  pubsub: "good",
  blocked: "warning",
  monitor: "critical",
};

/** Microseconds in the milliseconds format. */
export function microseconds(us: number): string {
  return formatMilliseconds(us / 1000);
}

export const SLOW_ENTRY_US = 100000;

export interface SlowEntry {
  id: string;
  timestamp: number | null;
  age_seconds: number;
  duration_us: number;
  command: string;
  args: string[];
  client_addr: string;
  client_name: string;
}

export function readSlowlog(value: JsonValue | undefined) {
  const report = objectOf(value);
  return {
    entries: recordsOf(report, "entries", (row): SlowEntry => ({
      id: idText(row["id"]),
      timestamp: numberOrNull(row, "timestamp"),
      age_seconds: numberOf(row, "age_seconds"),
      duration_us: numberOf(row, "duration_us"),
      command: textOf(row, "command"),
      args: textsOf(row, "args"),
      client_addr: textOf(row, "client_addr"),
      client_name: textOf(row, "client_name"),
    })),
    length: numberOrNull(report, "length"),
    max_length: numberOrNull(report, "max_length"),
    threshold_us: numberOrNull(report, "threshold_us"),
    commands: recordsOf(report, "commands", (row) => ({
      command: textOf(row, "command"),
      count: numberOf(row, "count"),
      total_us: numberOf(row, "total_us"),
      max_us: numberOf(row, "max_us"),
    })),
  };
}

export function thresholdText(thresholdUs: number | null): string {
  if (thresholdUs === null) return "unknown";
  if (thresholdUs < 0) return "off";
  return microseconds(thresholdUs);
}

/** The arguments after the command, joined by blanks. */
export function argumentsText(entry: Pick<SlowEntry, "args">): string {
  return entry.args.slice(1).join(" ");
}

/** The event chart's label: the command and its arguments, cut to 80 characters. */
export function eventLabel(entry: Pick<SlowEntry, "command" | "args">): string {
  return Array.from([entry.command, ...entry.args.slice(1)].join(" ")).slice(0, 80).join("");
}

/** The slowest entry, the first of equals. */
export function slowest<T extends { duration_us: number }>(entries: readonly T[]): T | undefined {
  return entries.reduce<T | undefined>((best, entry) => (best === undefined || entry.duration_us > best.duration_us ? entry : best), undefined);
}

export function slowlogEmptyText(thresholdUs: number | null): string {
  return thresholdUs !== null && thresholdUs >= 0
    ? `No slow commands logged: nothing took longer than ${thresholdText(thresholdUs)}.`
    : "No slow commands logged.";
}

export function passesSlowFilter(entry: SlowEntry, words: string): boolean {
  return matchesAllWords(words, entry.command, entry.args.join(" "), entry.client_addr, entry.client_name);
}

export const DISTANCES: Readonly<Record<string, string>> = { COSINE: "Cosine", L2: "Euclidean (L2)", IP: "Inner product" };
export const QUANTIZATIONS: Readonly<Record<string, string>> = { int8: "int8", bin: "binary", noquant: "none (float32)", f32: "none (float32)" };

/** A label of a table, or the value as it is. */
export function labelOf(labels: Readonly<Record<string, string>>, value: string): string {
  return Object.hasOwn(labels, value) ? (labels[value] ?? value) : value;
}

export interface VectorField {
  name: string;
  algorithm: string;
  data_type: string;
  dimensions: number | null;
  distance: string;
  parameters: [string, string][];
}

export interface SearchIndex {
  name: string;
  key_type: string;
  prefixes: string[];
  vector_fields: VectorField[];
  other_fields: string[];
  documents: number;
  indexing: boolean;
  percent_indexed: number | null;
  failures: number;
  vector_bytes: number | null;
  total_bytes: number | null;
  uses: number | null;
  last_error: string | null;
  last_error_key: string | null;
}

export interface VectorSet {
  key: string;
  elements: number;
  dimensions: number | null;
  quantization: string | null;
  m: number | null;
  bytes: number | null;
}

const pairText = (value: JsonValue | undefined) => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");

export function readVectors(value: JsonValue | undefined) {
  const report = objectOf(value);
  const sets = report["vector_sets"];
  return {
    indexes: recordsOf(report, "indexes", (row): SearchIndex => ({
      name: textOf(row, "name"),
      key_type: textOf(row, "key_type"),
      prefixes: textsOf(row, "prefixes"),
      vector_fields: recordsOf(row, "vector_fields", (field): VectorField => ({
        name: textOf(field, "name"),
        algorithm: textOf(field, "algorithm"),
        data_type: textOf(field, "data_type"),
        dimensions: numberOrNull(field, "dimensions"),
        distance: textOf(field, "distance"),
        parameters: listOf(field, "parameters").flatMap((pair) =>
          Array.isArray(pair) && pair.length >= 2 ? [[pairText(pair[0]), pairText(pair[1])] as [string, string]] : [],
        ),
      })),
      other_fields: textsOf(row, "other_fields"),
      documents: numberOf(row, "documents"),
      indexing: flag(row, "indexing"),
      percent_indexed: numberOrNull(row, "percent_indexed"),
      failures: numberOf(row, "failures"),
      vector_bytes: numberOrNull(row, "vector_bytes"),
      total_bytes: numberOrNull(row, "total_bytes"),
      uses: numberOrNull(row, "uses"),
      last_error: textOrNull(row, "last_error"),
      last_error_key: textOrNull(row, "last_error_key"),
    })),
    vector_sets: Array.isArray(sets)
      ? sets.filter(isObject).map((row): VectorSet => ({
          key: textOf(row, "key"),
          elements: numberOf(row, "elements"),
          dimensions: numberOrNull(row, "dimensions"),
          quantization: textOrNull(row, "quantization"),
          m: numberOrNull(row, "m"),
          bytes: numberOrNull(row, "bytes"),
        }))
      : null,
    vector_sets_partial: flag(report, "vector_sets_partial"),
    used_memory: numberOrNull(report, "used_memory"),
  };
}

const SHOWN_PARAMETERS = new Set(["m", "ef_construction", "ef_runtime", "block_size"]);

/** The tuning parameters worth a column: M, EF_CONSTRUCTION, EF_RUNTIME and BLOCK_SIZE in any case. */
export function shownParameters(field: Pick<VectorField, "parameters">): string | null {
  const shown = field.parameters.filter(([name]) => SHOWN_PARAMETERS.has(name.toLowerCase()));
  return shown.length === 0 ? null : shown.map(([name, value]) => `${name} ${value}`).join(" · ");
}

export function vectorFigures(report: ReturnType<typeof readVectors>) {
  const vectorIndexes = report.indexes.filter((index) => index.vector_fields.length > 0);
  const sets = report.vector_sets ?? [];
  const sizes = [...vectorIndexes.map((index) => index.vector_bytes), ...sets.map((set) => set.bytes)];
  return {
    vectorIndexes: vectorIndexes.length,
    fields: vectorIndexes.reduce((sum, index) => sum + index.vector_fields.length, 0),
    documents: vectorIndexes.reduce((sum, index) => sum + index.documents, 0),
    bytes: sizes.reduce<number>((sum, size) => sum + (size ?? 0), 0),
    reported: sizes.some((size) => size !== null),
    failures: report.indexes.reduce((sum, index) => sum + index.failures, 0),
    elements: sets.reduce((sum, set) => sum + set.elements, 0),
  };
}
