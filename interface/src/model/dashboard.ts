// The dashboard's figures, card order, merged findings and per-engine key
// figures, computed from the connection list, the sessions and the overview
// payloads of the connected servers.

import type { ConnectionConfig, EngineKind, Environment, JsonValue, SessionInfo } from "../backend/types";
import { MISSING, formatBytes, formatNumber, formatPercent } from "../format/format";

export type Severity = "critical" | "warning" | "info";
export type Tone = "warning" | "critical" | undefined;

export const DASHBOARD_ENVIRONMENT_ORDER: Readonly<Record<Environment, number>> = {
  production: 0,
  staging: 1,
  development: 2,
  local: 3,
};

export const SEVERITY_ORDER: Readonly<Record<Severity, number>> = { critical: 0, warning: 1, info: 2 };

/** Engines that offer diagnostics only: always read-only, whatever read_only says. */
export const DIAGNOSTIC_ENGINES: ReadonlySet<EngineKind> = new Set<EngineKind>([
  "cassandra",
  "qdrant",
  "opensearch",
  "sqlserver",
]);

export interface Insight {
  rule: string;
  severity: Severity;
  title: string;
  detail: string;
  evidence: [string, string][];
  view: string | null;
}

export interface Finding {
  insight: Insight;
  connection: ConnectionConfig;
}

/** The last overview of a connection and the failure of its last load, if that failed. */
export interface OverviewEntry {
  overview?: JsonValue;
  error?: string;
}

type JsonObject = { [key: string]: JsonValue };

function isObject(value: JsonValue | undefined): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The field at a dotted path of a payload, or undefined. */
export function field(payload: JsonValue | undefined, path: string): JsonValue | undefined {
  let value = payload;
  for (const key of path.split(".")) {
    if (!isObject(value) || !Object.hasOwn(value, key)) return undefined;
    value = value[key];
  }
  return value;
}

function numberAt(payload: JsonValue | undefined, path: string): number | undefined {
  const value = field(payload, path);
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
}

const SEVERITIES = new Set<unknown>(["critical", "warning", "info"]);

/** The well-formed insights of an overview payload, in report order. */
export function insightsOf(overview: JsonValue | undefined): Insight[] {
  const list = field(overview, "insights");
  if (!Array.isArray(list)) return [];
  return list.filter(
    (item): item is JsonValue =>
      isObject(item) && SEVERITIES.has(item["severity"]) && typeof item["title"] === "string",
  ) as unknown as Insight[];
}

/** Cards by environment (production first), then by name. */
export function sortCards(list: readonly ConnectionConfig[]): ConnectionConfig[] {
  return [...list].sort(
    (a, b) =>
      DASHBOARD_ENVIRONMENT_ORDER[a.environment] - DASHBOARD_ENVIRONMENT_ORDER[b.environment] ||
      a.name.localeCompare(b.name),
  );
}

/**
 * Every finding of the connected servers: by severity, then by the
 * connection's environment, otherwise in card order and report order.
 */
export function mergeFindings(
  cards: readonly ConnectionConfig[],
  sessions: Readonly<Record<string, SessionInfo>>,
  overviews: Readonly<Record<string, OverviewEntry>>,
): Finding[] {
  const findings = cards
    .filter((connection) => sessions[connection.id] !== undefined)
    .flatMap((connection) =>
      insightsOf(overviews[connection.id]?.overview).map((insight) => ({ insight, connection })),
    );
  return findings.sort(
    (a, b) =>
      SEVERITY_ORDER[a.insight.severity] - SEVERITY_ORDER[b.insight.severity] ||
      DASHBOARD_ENVIRONMENT_ORDER[a.connection.environment] - DASHBOARD_ENVIRONMENT_ORDER[b.connection.environment],
  );
}

export interface Figure {
  label: string;
  value: string;
  unit?: string;
  line: string;
  tone?: Tone;
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

/** "3 connections · 1 connected". */
export function headerLine(total: number, connected: number): string {
  return `${plural(total, "connection")} · ${connected} connected`;
}

/** The four headline figures of the dashboard. */
export function dashboardFigures(
  list: readonly ConnectionConfig[],
  sessions: Readonly<Record<string, SessionInfo>>,
  findings: readonly Finding[],
): Figure[] {
  const connected = list.filter((config) => sessions[config.id] !== undefined).length;
  const count = (severity: Severity) => findings.filter((finding) => finding.insight.severity === severity).length;
  const critical = count("critical");
  const warnings = count("warning");
  const production = list.filter((config) => config.environment === "production");
  const safe = production.filter((config) => config.read_only).length;
  return [
    {
      label: "Connected",
      value: String(connected),
      unit: ` / ${list.length}`,
      line: connected < list.length ? `${list.length - connected} not connected` : "all connected",
    },
    {
      label: "Critical",
      value: String(critical),
      line: "findings to act on now",
      tone: critical > 0 ? "critical" : undefined,
    },
    {
      label: "Warnings",
      value: String(warnings),
      line: `${count("info")} more for information`,
      tone: warnings > 0 ? "warning" : undefined,
    },
    {
      label: "Production",
      value: String(production.length),
      line: production.length > 0 ? `${safe} in Safe Mode` : "no production servers",
    },
  ];
}

/** Severity counts of an overview, most severe first, only those present. */
export function severityCounts(overview: JsonValue | undefined): [Severity, number][] {
  const insights = insightsOf(overview);
  return (["critical", "warning", "info"] as const)
    .map((severity): [Severity, number] => [severity, insights.filter((item) => item.severity === severity).length])
    .filter(([, count]) => count > 0);
}

/** Whether a card shows the Safe Mode badge: read-only or a diagnostics engine, never the vector store. */
export function showsSafeMode(config: ConnectionConfig): boolean {
  return config.engine !== "vector" && (config.read_only || DIAGNOSTIC_ENGINES.has(config.engine));
}

/** Rates and latencies: grouped from 100, whole from 10, one decimal below. */
export function compactNumber(value: number | undefined | null): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return MISSING;
  const size = Math.abs(value);
  if (size >= 100) return formatNumber(Math.round(value));
  if (size >= 10) return value.toFixed(0);
  return value.toFixed(1);
}

/** A count of any size, as a number or a decimal text, grouped the en-US way. */
export function bigInteger(value: JsonValue | undefined): string {
  let whole: bigint;
  if (typeof value === "number" && Number.isFinite(value)) whole = BigInt(Math.trunc(value));
  else if (typeof value === "string" && /^-?\d+$/.test(value.trim())) whole = BigInt(value.trim());
  else return MISSING;
  return whole.toLocaleString("en-US");
}

export interface Throughput {
  metric: string;
  line: string;
  /** The figure and its unit, from the last value of the metric. */
  show: (value: number | undefined) => { value: string; unit?: string };
}

const rate = (metric: string, line: string): Throughput => ({
  metric,
  line,
  show: (value) => ({ value: compactNumber(value), unit: "/s" }),
});
const latency: Throughput = {
  metric: "probe.latency_ms",
  line: "connection round trip",
  show: (value) => ({ value: compactNumber(value), unit: "ms" }),
};

/** Which series metric each engine's card shows, and how. */
export const THROUGHPUT: Readonly<Record<EngineKind, Throughput>> = {
  cassandra: latency,
  qdrant: latency,
  opensearch: latency,
  sqlserver: latency,
  postgres: rate("transactions.commits", "transactions"),
  mysql: rate("queries", "operations"),
  clickhouse: rate("queries", "operations"),
  mongodb: rate("operations", "operations"),
  redis: rate("commands", "operations"),
  vector: { metric: "vectors", line: "vectors", show: (value) => ({ value: formatNumber(value) }) },
  sqlite: {
    metric: "file.bytes",
    line: "file size",
    show: (value) => {
      const [number = MISSING, unit] = formatBytes(value).split(" ");
      return unit === undefined ? { value: number } : { value: number, unit };
    },
  },
};

export interface KeyFigure {
  label: string;
  value: string;
  unit?: string;
  tone?: Tone;
}

function count(payload: JsonValue | undefined, path: string): string {
  const value = field(payload, path);
  if (typeof value === "number") return formatNumber(value);
  return typeof value === "string" ? value : MISSING;
}

const partial = (payload: JsonValue | undefined, flag: string) => (field(payload, flag) === true ? "+" : "");

function entriesOf(value: JsonValue | undefined): JsonValue[] {
  if (Array.isArray(value)) return value;
  return isObject(value) ? Object.values(value) : [];
}

function sumOfKeys(keyspace: JsonValue | undefined): number | undefined {
  const entries = entriesOf(keyspace);
  if (entries.length === 0) return keyspace === undefined || keyspace === null ? undefined : 0;
  return entries.reduce<number>((sum, entry) => sum + (numberAt(entry, "keys") ?? 0), 0);
}

/** The three key figures of a card, read from the connection's overview payload. */
export function keyFigures(engine: EngineKind, o: JsonValue | undefined): KeyFigure[] {
  switch (engine) {
    case "postgres": {
      const total = numberAt(o, "connections.total");
      const max = numberAt(o, "connections.max");
      const blocked = numberAt(o, "connections.blocked");
      return [
        {
          label: "Connections",
          value: count(o, "connections.total"),
          unit: ` / ${count(o, "connections.max")}`,
          tone: total !== undefined && total / Math.max(1, max ?? 0) >= 0.8 ? "warning" : undefined,
        },
        { label: "Blocked", value: count(o, "connections.blocked"), tone: blocked ? "critical" : undefined },
        { label: "Cache hits", value: formatPercent(numberAt(o, "cache_hit_ratio")) },
      ];
    }
    case "sqlserver":
      return [
        { label: "Tables", value: count(o, "visible_tables") },
        { label: "Indexes", value: count(o, "visible_indexes") },
        { label: "State", value: count(o, "state") },
      ];
    case "opensearch":
      return [
        { label: "Health", value: count(o, "health.status") },
        { label: "Indices", value: count(o, "indices") + partial(o, "indices_partial") },
        { label: "Nodes", value: count(o, "health.number_of_nodes") },
      ];
    case "qdrant":
      return [
        { label: "Collections", value: count(o, "collections") + partial(o, "collections_partial") },
        {
          label: field(o, "catalog_partial") === true ? "Points (inspected)" : "Points",
          value: bigInteger(field(o, "points")),
        },
        { label: "Indexed vectors", value: bigInteger(field(o, "indexed_vectors")) },
      ];
    case "cassandra":
      return [
        { label: "Keyspaces", value: count(o, "keyspaces") + partial(o, "catalog_partial") },
        { label: "Tables", value: count(o, "tables") + partial(o, "catalog_partial") },
        { label: "Datacenter", value: count(o, "node.data_center") },
      ];
    case "clickhouse":
      return [
        { label: "Tables", value: count(o, "tables") },
        { label: "Running queries", value: count(o, "running") },
        { label: "Storage", value: formatBytes(numberAt(o, "database_bytes")) },
      ];
    case "mongodb":
      return [
        { label: "Collections", value: count(o, "collections") },
        { label: "Documents", value: formatNumber(numberAt(o, "documents")) },
        { label: "Storage", value: formatBytes(numberAt(o, "storage_bytes")) },
      ];
    case "mysql": {
      const waits = numberAt(o, "row_lock_waits");
      return [
        { label: "Connections", value: count(o, "connections"), unit: ` / ${count(o, "max_connections")}` },
        { label: "Lock waits", value: count(o, "row_lock_waits"), tone: waits ? "critical" : undefined },
        { label: "Cache hits", value: formatPercent(numberAt(o, "cache_hit_ratio")) },
      ];
    }
    case "vector": {
      const collections = field(o, "collections");
      const deleted = numberAt(o, "deleted");
      const vectors = numberAt(o, "vectors") ?? 0;
      return [
        {
          label: "Collections",
          value: collections === undefined || collections === null ? MISSING : formatNumber(entriesOf(collections).length),
        },
        { label: "File", value: formatBytes(numberAt(o, "file_bytes")) },
        {
          label: "Deleted",
          value: formatNumber(deleted),
          tone: deleted !== undefined && deleted / Math.max(1, vectors + deleted) > 0.1 ? "warning" : undefined,
        },
      ];
    }
    case "sqlite": {
      const free = numberAt(o, "freelist_count");
      const ratio = free === undefined ? undefined : free / Math.max(1, numberAt(o, "page_count") ?? 0);
      return [
        { label: "Tables", value: count(o, "tables") },
        { label: "Free pages", value: formatPercent(ratio), tone: ratio !== undefined && ratio > 0.25 ? "warning" : undefined },
        { label: "WAL", value: formatBytes(numberAt(o, "wal_bytes")) },
      ];
    }
    case "redis": {
      const hitRatio = numberAt(o, "hit_ratio");
      return [
        { label: "Memory", value: formatBytes(numberAt(o, "used_memory_bytes")) },
        {
          label: "Hit ratio",
          value: formatPercent(hitRatio),
          tone: hitRatio !== undefined && hitRatio < 0.8 ? "warning" : undefined,
        },
        { label: "Keys", value: formatNumber(sumOfKeys(field(o, "keyspace"))) },
      ];
    }
  }
}
