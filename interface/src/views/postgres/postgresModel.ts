// The PostgreSQL screens' reports as the interface reads them, and the rules
// the screens apply to them: tones, counts, filters, sort orders and the SQL
// they offer to copy.

import type { JsonValue } from "../../backend/types";
import { formatBytes, formatNumber, formatPercent, matchesAllWords } from "../../format/format";
import type { Insight } from "../../model/dashboard";
import {
  flag,
  insightsOf,
  isObject,
  listOf,
  numberOf,
  numberOrNull,
  numbersOf,
  objectOf,
  recordsOf,
  textOf,
  textOrNull,
  textsOf,
  type JsonObject,
} from "../../connection/reportFields";

// Overview

export interface PgOverview {
  connections: { total: number; max: number; active: number; idle: number; idle_in_transaction: number; blocked: number };
  cache_hit_ratio: number | null;
  commits: number;
  rollbacks: number;
  deadlocks: number;
  temp_bytes: number;
  longest_transaction_seconds: number | null;
  database: string;
  database_size_bytes: number | null;
  uptime_seconds: number | null;
  insights: Insight[];
}

export function readOverview(value: JsonValue | undefined): PgOverview {
  const report = objectOf(value);
  const connections = objectOf(report["connections"]);
  return {
    connections: {
      total: numberOf(connections, "total"),
      max: numberOf(connections, "max"),
      active: numberOf(connections, "active"),
      idle: numberOf(connections, "idle"),
      idle_in_transaction: numberOf(connections, "idle_in_transaction"),
      blocked: numberOf(connections, "blocked"),
    },
    cache_hit_ratio: numberOrNull(report, "cache_hit_ratio"),
    commits: numberOf(report, "commits"),
    rollbacks: numberOf(report, "rollbacks"),
    deadlocks: numberOf(report, "deadlocks"),
    temp_bytes: numberOf(report, "temp_bytes"),
    longest_transaction_seconds: numberOrNull(report, "longest_transaction_seconds"),
    database: textOf(report, "database"),
    database_size_bytes: numberOrNull(report, "database_size_bytes"),
    uptime_seconds: numberOrNull(report, "uptime_seconds"),
    insights: insightsOf(report),
  };
}

export type Tone = "warning" | "critical" | undefined;

/** Critical from 95 % of the server's connection limit, warning from 80 %. */
export function connectionsTone(total: number, max: number): Tone {
  const share = total / Math.max(1, max);
  if (share >= 0.95) return "critical";
  return share >= 0.8 ? "warning" : undefined;
}

/** The cache hit ratio as a percentage: two decimals above 99.9 %, else one. */
export function cacheHitFigure(ratio: number | undefined): { value: string; tone: Tone } {
  if (ratio === undefined) return { value: "—", tone: undefined };
  return { value: (ratio * 100).toFixed(ratio > 0.999 ? 2 : 1), tone: ratio < 0.95 ? "warning" : undefined };
}

/** " session" for exactly one, else " sessions". */
export function sessionsUnit(count: number): string {
  return count === 1 ? " session" : " sessions";
}

// Sessions

export interface PgSession {
  pid: number;
  application: string;
  user: string | null;
  client: string | null;
  database: string | null;
  backend_type: string;
  state: string | null;
  wait_event_type: string | null;
  wait_event: string | null;
  query: string | null;
  blocked_by: number[];
  blocking: number[];
  transaction_seconds: number | null;
  query_seconds: number | null;
  state_seconds: number | null;
  connected_seconds: number | null;
}

function readSession(row: JsonObject): PgSession {
  return {
    pid: numberOf(row, "pid"),
    application: textOf(row, "application"),
    user: textOrNull(row, "user"),
    client: textOrNull(row, "client"),
    database: textOrNull(row, "database"),
    backend_type: textOf(row, "backend_type"),
    state: textOrNull(row, "state"),
    wait_event_type: textOrNull(row, "wait_event_type"),
    wait_event: textOrNull(row, "wait_event"),
    query: textOrNull(row, "query"),
    blocked_by: numbersOf(row, "blocked_by"),
    blocking: numbersOf(row, "blocking"),
    transaction_seconds: numberOrNull(row, "transaction_seconds"),
    query_seconds: numberOrNull(row, "query_seconds"),
    state_seconds: numberOrNull(row, "state_seconds"),
    connected_seconds: numberOrNull(row, "connected_seconds"),
  };
}

export function readSessions(value: JsonValue | undefined): PgSession[] {
  return recordsOf(objectOf(value), "sessions", readSession);
}

export const isClientSession = (session: PgSession) => session.backend_type === "client backend";
const isIdleInTransaction = (state: string | null) => state?.startsWith("idle in transaction") === true;

export interface SessionCounts {
  clients: number;
  background: number;
  active: number;
  idleInTransaction: number;
  /** The longest state_seconds among the idle-in-transaction sessions. */
  oldestIdleSeconds: number;
  blocked: number;
}

/** Counts over the client sessions; background is every other row. */
export function sessionCounts(rows: readonly PgSession[]): SessionCounts {
  const clients = rows.filter(isClientSession);
  const idle = clients.filter((session) => isIdleInTransaction(session.state));
  return {
    clients: clients.length,
    background: rows.length - clients.length,
    active: clients.filter((session) => session.state === "active").length,
    idleInTransaction: idle.length,
    oldestIdleSeconds: Math.max(0, ...idle.map((session) => session.state_seconds ?? 0)),
    blocked: clients.filter((session) => session.blocked_by.length > 0).length,
  };
}

/** The state pill's class: "state-" and the state with every character outside a to z as "-". */
export function stateClass(state: string | null): string {
  return `state-${(state ?? "none").replace(/[^a-z]/g, "-")}`;
}

export type SessionFilter = "all" | "active" | "idle" | "chains";

export function sessionPasses(session: PgSession, kind: SessionFilter, filter: string): boolean {
  const kindPasses =
    kind === "all" ||
    (kind === "active" && session.state === "active") ||
    (kind === "idle" && isIdleInTransaction(session.state)) ||
    (kind === "chains" && (session.blocked_by.length > 0 || session.blocking.length > 0));
  return (
    kindPasses &&
    matchesAllWords(
      filter,
      String(session.pid),
      session.application,
      session.user,
      session.client,
      session.database,
      session.state,
      session.wait_event,
      session.query,
    )
  );
}

/** The row class: "blocked" while waiting on another session, else "blocker" while holding one up. */
export function sessionRowClass(session: PgSession): string | undefined {
  if (session.blocked_by.length > 0) return "blocked";
  return session.blocking.length > 0 ? "blocker" : undefined;
}

// Locks

export interface LockNode {
  pid: number;
  application: string;
  state: string | null;
  waiting_for: string | null;
  wait_seconds: number | null;
  transaction_seconds: number | null;
  query: string | null;
  waiters: LockNode[];
}

export interface LockRow {
  pid: number | null;
  application: string;
  user: string | null;
  state: string | null;
  mode: string;
  target: string;
  lock_type: string;
  granted: boolean;
  wait_seconds: number | null;
  transaction_seconds: number | null;
  query: string | null;
  relation: string | null;
}

export interface LocksReport {
  summary: { total: number; waiting: number; access_exclusive: number; hidden: number };
  tree: LockNode[];
  locks: LockRow[];
}

function readLockNode(node: JsonObject): LockNode {
  return {
    pid: numberOf(node, "pid"),
    application: textOf(node, "application"),
    state: textOrNull(node, "state"),
    waiting_for: textOrNull(node, "waiting_for"),
    wait_seconds: numberOrNull(node, "wait_seconds"),
    transaction_seconds: numberOrNull(node, "transaction_seconds"),
    query: textOrNull(node, "query"),
    waiters: recordsOf(node, "waiters", readLockNode),
  };
}

export function readLocks(value: JsonValue | undefined): LocksReport {
  const report = objectOf(value);
  const summary = objectOf(report["summary"]);
  return {
    summary: {
      total: numberOf(summary, "total"),
      waiting: numberOf(summary, "waiting"),
      access_exclusive: numberOf(summary, "access_exclusive"),
      hidden: numberOf(summary, "hidden"),
    },
    tree: recordsOf(report, "tree", readLockNode),
    locks: recordsOf(report, "locks", (row) => ({
      pid: numberOrNull(row, "pid"),
      application: textOf(row, "application"),
      user: textOrNull(row, "user"),
      state: textOrNull(row, "state"),
      mode: textOf(row, "mode"),
      target: textOf(row, "target"),
      lock_type: textOf(row, "lock_type"),
      granted: flag(row, "granted"),
      wait_seconds: numberOrNull(row, "wait_seconds"),
      transaction_seconds: numberOrNull(row, "transaction_seconds"),
      query: textOrNull(row, "query"),
      relation: textOrNull(row, "relation"),
    })),
  };
}

/** Every waiter at any depth under the roots. */
export function stuckProcesses(tree: readonly LockNode[]): number {
  return tree.reduce((sum, node) => sum + node.waiters.length + stuckProcesses(node.waiters), 0);
}

export function stuckText(count: number): string {
  return `${count} ${count === 1 ? "process" : "processes"} stuck behind them`;
}

export type LockFilter = "all" | "waiting" | "relations";

export function lockPasses(lock: LockRow, kind: LockFilter, filter: string): boolean {
  const kindPasses = kind === "all" || (kind === "waiting" && !lock.granted) || (kind === "relations" && lock.relation !== null);
  return (
    kindPasses &&
    matchesAllWords(filter, lock.pid === null ? null : String(lock.pid), lock.application, lock.user, lock.mode, lock.target, lock.query)
  );
}

/** The open-row key of a lock: pid, lock type, mode, target and granted together. */
export function lockKey(lock: LockRow): string {
  return JSON.stringify([lock.pid, lock.lock_type, lock.mode, lock.target, lock.granted]);
}

// Queries

export type QuerySort = "total" | "mean" | "calls" | "rows" | "io" | "temp";

export const QUERY_SORTS: readonly { value: QuerySort; label: string }[] = [
  { value: "total", label: "Total time" },
  { value: "mean", label: "Mean time" },
  { value: "calls", label: "Calls" },
  { value: "rows", label: "Rows" },
  { value: "io", label: "Disk reads" },
  { value: "temp", label: "Temp files" },
];

export interface Statement {
  query: string;
  queryid: string | null;
  user: string | null;
  calls: number;
  total_ms: number;
  mean_ms: number;
  min_ms: number;
  max_ms: number;
  stddev_ms: number;
  rows: number;
  share: number;
  cache_hit_ratio: number | null;
  read_bytes: number;
  temp_bytes: number;
}

export interface QueriesReport {
  sort: string;
  statements: Statement[];
  total_ms: number;
  total_calls: number;
  tracked: number;
  stats_reset_seconds: number | null;
}

export function readQueries(value: JsonValue | undefined): QueriesReport {
  const report = objectOf(value);
  return {
    sort: textOf(report, "sort"),
    statements: recordsOf(report, "statements", (row) => {
      const queryid = row["queryid"];
      return {
        query: textOf(row, "query"),
        // A 64-bit id may come as a number or a text.
        queryid: typeof queryid === "number" || typeof queryid === "string" ? String(queryid) : null,
        user: textOrNull(row, "user"),
        calls: numberOf(row, "calls"),
        total_ms: numberOf(row, "total_ms"),
        mean_ms: numberOf(row, "mean_ms"),
        min_ms: numberOf(row, "min_ms"),
        max_ms: numberOf(row, "max_ms"),
        stddev_ms: numberOf(row, "stddev_ms"),
        rows: numberOf(row, "rows"),
        share: numberOf(row, "share"),
        cache_hit_ratio: numberOrNull(row, "cache_hit_ratio"),
        read_bytes: numberOf(row, "read_bytes"),
        temp_bytes: numberOf(row, "temp_bytes"),
      };
    }),
    total_ms: numberOf(report, "total_ms"),
    total_calls: numberOf(report, "total_calls"),
    tracked: numberOf(report, "tracked"),
    stats_reset_seconds: numberOrNull(report, "stats_reset_seconds"),
  };
}

/** "{queryid, or the first 64 characters of the query}:{user}". */
export function statementKey(statement: Statement): string {
  return `${statement.queryid ?? Array.from(statement.query).slice(0, 64).join("")}:${statement.user ?? ""}`;
}

/** The statement with the largest total time, or undefined without statements. */
export function topStatement(statements: readonly Statement[]): Statement | undefined {
  return statements.reduce<Statement | undefined>((top, each) => (top === undefined || each.total_ms > top.total_ms ? each : top), undefined);
}

/** The statements with the largest total time, largest first. */
export function largestByTotal(statements: readonly Statement[], count: number): Statement[] {
  return [...statements].sort((a, b) => b.total_ms - a.total_ms).slice(0, count);
}

export function statementPasses(statement: Statement, filter: string): boolean {
  return matchesAllWords(filter, statement.query, statement.user, statement.queryid);
}

// Tables

export interface PgTable {
  schema: string;
  name: string;
  rows: number;
  dead_rows: number;
  total_bytes: number;
  table_bytes: number;
  index_bytes: number;
  toast_bytes: number;
  has_primary_key: boolean;
  seq_scans: number;
  seq_rows_read: number;
  index_scans: number | null;
  inserts: number;
  updates: number;
  deletes: number;
  hot_updates: number;
  modified_since_analyze: number;
  last_vacuum_seconds: number | null;
  last_analyze_seconds: number | null;
  vacuum_count: number;
  autovacuum_count: number;
  xid_age: number;
}

export function readTables(value: JsonValue | undefined): PgTable[] {
  return recordsOf(objectOf(value), "tables", (row) => ({
    schema: textOf(row, "schema"),
    name: textOf(row, "name"),
    rows: numberOf(row, "rows"),
    dead_rows: numberOf(row, "dead_rows"),
    total_bytes: numberOf(row, "total_bytes"),
    table_bytes: numberOf(row, "table_bytes"),
    index_bytes: numberOf(row, "index_bytes"),
    toast_bytes: numberOf(row, "toast_bytes"),
    has_primary_key: flag(row, "has_primary_key"),
    seq_scans: numberOf(row, "seq_scans"),
    seq_rows_read: numberOf(row, "seq_rows_read"),
    index_scans: numberOrNull(row, "index_scans"),
    inserts: numberOf(row, "inserts"),
    updates: numberOf(row, "updates"),
    deletes: numberOf(row, "deletes"),
    hot_updates: numberOf(row, "hot_updates"),
    modified_since_analyze: numberOf(row, "modified_since_analyze"),
    last_vacuum_seconds: numberOrNull(row, "last_vacuum_seconds"),
    last_analyze_seconds: numberOrNull(row, "last_analyze_seconds"),
    vacuum_count: numberOf(row, "vacuum_count"),
    autovacuum_count: numberOf(row, "autovacuum_count"),
    xid_age: numberOf(row, "xid_age"),
  }));
}

export interface TableRules {
  deadShare: number;
  /** Index scans over all scans; null for a table without indexes. */
  indexUse: number | null;
  deadWarning: boolean;
  seqWarning: boolean;
}

export function tableRules(table: PgTable): TableRules {
  const indexScans = table.index_scans ?? 0;
  return {
    deadShare: table.dead_rows / Math.max(1, table.rows + table.dead_rows),
    indexUse: table.index_scans === null ? null : table.index_scans / Math.max(1, table.index_scans + table.seq_scans),
    deadWarning: table.dead_rows > 10000 && table.dead_rows > 0.2 * table.rows,
    seqWarning: table.rows > 100000 && table.seq_scans > 50 && table.seq_scans > indexScans,
  };
}

export type TableSort = "size" | "rows" | "dead" | "seq" | "writes" | "vacuum";

export const TABLE_SORTS: readonly { value: TableSort; label: string }[] = [
  { value: "size", label: "Size" },
  { value: "rows", label: "Rows" },
  { value: "dead", label: "Dead rows" },
  { value: "seq", label: "Sequential scans" },
  { value: "writes", label: "Writes" },
  { value: "vacuum", label: "Last vacuum" },
];

export const writesOf = (table: PgTable) => table.inserts + table.updates + table.deletes;

const TABLE_SORT_KEYS: Readonly<Record<TableSort, (table: PgTable) => number>> = {
  size: (table) => table.total_bytes,
  rows: (table) => table.rows,
  dead: (table) => table.dead_rows,
  seq: (table) => table.seq_scans,
  writes: writesOf,
  // Never vacuumed counts as the longest ago, so those tables come first.
  vacuum: (table) => table.last_vacuum_seconds ?? Number.POSITIVE_INFINITY,
};

/** Tables by the sort key, largest first; equal keys keep report order. */
export function sortTables(tables: readonly PgTable[], sort: TableSort): PgTable[] {
  const key = TABLE_SORT_KEYS[sort];
  return [...tables].sort((a, b) => {
    const difference = key(b) - key(a);
    return Number.isNaN(difference) ? 0 : difference;
  });
}

/** True when the rows span more than one schema. */
export function spansSchemas(rows: readonly { schema: string }[]): boolean {
  return new Set(rows.map((row) => row.schema)).size > 1;
}

export function tablePasses(table: PgTable, filter: string): boolean {
  return matchesAllWords(filter, table.schema, table.name, `${table.schema}.${table.name}`);
}

// Indexes

export type IndexIssue = "invalid" | "duplicate" | "redundant" | "unused";

export interface PgIndex {
  schema: string;
  name: string;
  table: string;
  definition: string;
  method: string;
  primary: boolean;
  unique: boolean;
  size_bytes: number;
  scans: number;
  tuples_read: number;
  tuples_fetched: number;
  issue: IndexIssue | null;
  covered_by: string | null;
}

export interface ForeignKey {
  constraint: string;
  table: string;
  columns: string[];
  references: string;
  table_rows: number;
}

const ISSUES: ReadonlySet<unknown> = new Set(["invalid", "duplicate", "redundant", "unused"]);

export function readIndexes(value: JsonValue | undefined): { indexes: PgIndex[]; unindexed_foreign_keys: ForeignKey[] } {
  const report = objectOf(value);
  return {
    indexes: recordsOf(report, "indexes", (row) => ({
      schema: textOf(row, "schema"),
      name: textOf(row, "name"),
      table: textOf(row, "table"),
      definition: textOf(row, "definition"),
      method: textOf(row, "method"),
      primary: flag(row, "primary"),
      unique: flag(row, "unique"),
      size_bytes: numberOf(row, "size_bytes"),
      scans: numberOf(row, "scans"),
      tuples_read: numberOf(row, "tuples_read"),
      tuples_fetched: numberOf(row, "tuples_fetched"),
      issue: ISSUES.has(row["issue"]) ? (row["issue"] as IndexIssue) : null,
      covered_by: textOrNull(row, "covered_by"),
    })),
    unindexed_foreign_keys: recordsOf(report, "unindexed_foreign_keys", (row) => ({
      constraint: textOf(row, "constraint"),
      table: textOf(row, "table"),
      columns: textsOf(row, "columns"),
      references: textOf(row, "references"),
      table_rows: numberOf(row, "table_rows"),
    })),
  };
}

export const ISSUE_TONES: Readonly<Record<IndexIssue, "critical" | "warning" | "info">> = {
  invalid: "critical",
  duplicate: "warning",
  redundant: "warning",
  unused: "info",
};

/** Written as it is when it is a plain lower-case name, else in double quotes with inner quotes doubled. */
export function quoteIdentifier(name: string): string {
  return /^[a-z_][a-z0-9_$]*$/.test(name) ? name : `"${name.replaceAll('"', '""')}"`;
}

/** The index that serves a foreign key; the table is already the server's qualified, quoted name. */
export function foreignKeyIndexSql(key: ForeignKey): string {
  return `CREATE INDEX CONCURRENTLY ON ${key.table} (${key.columns.map(quoteIdentifier).join(", ")});`;
}

export function dropIndexSql(index: Pick<PgIndex, "schema" | "name">): string {
  return `DROP INDEX CONCURRENTLY ${quoteIdentifier(index.schema)}.${quoteIdentifier(index.name)};`;
}

export interface IndexSummary {
  toReview: number;
  /** The sizes of the flagged indexes that dropping would free; an invalid one is counted but not added. */
  freeableBytes: number;
  invalid: number;
  totalBytes: number;
}

export function indexSummary(indexes: readonly PgIndex[]): IndexSummary {
  const flagged = indexes.filter((index) => index.issue !== null);
  return {
    toReview: flagged.length,
    freeableBytes: flagged.filter((index) => index.issue !== "invalid").reduce((sum, index) => sum + index.size_bytes, 0),
    invalid: flagged.filter((index) => index.issue === "invalid").length,
    totalBytes: indexes.reduce((sum, index) => sum + index.size_bytes, 0),
  };
}

export type IndexFilter = "all" | "review" | "unused" | "duplicate";

export function indexPasses(index: PgIndex, kind: IndexFilter, filter: string): boolean {
  const kindPasses =
    kind === "all" ||
    (kind === "review" && index.issue !== null) ||
    (kind === "unused" && index.issue === "unused") ||
    (kind === "duplicate" && (index.issue === "duplicate" || index.issue === "redundant"));
  return kindPasses && matchesAllWords(filter, index.name, index.table, index.schema, index.definition);
}

export function indexAdvice(index: PgIndex): string | null {
  const covering = index.covered_by ?? "another index";
  switch (index.issue) {
    case "invalid":
      return "A failed concurrent build left this index behind. It slows every write and is never used; drop it and build it again.";
    case "duplicate":
      return `It has the same columns as ${covering}, which already serves every query this one could.`;
    case "redundant":
      return `Its columns are the leading columns of ${covering}, which serves the same queries.`;
    case "unused":
      return "No query has used it since statistics were reset. Check replicas and rarely run jobs before dropping it.";
    case null:
      return null;
  }
}

// Vectors

export interface VectorColumn {
  schema: string;
  table: string;
  column: string;
  kind: string;
  dimensions: number | null;
  rows: number;
  table_bytes: number;
  indexes: string[];
}

export interface VectorIndex {
  schema: string;
  name: string;
  table: string;
  column: string | null;
  method: string;
  valid: boolean;
  distance: string;
  operator: string;
  operator_class: string;
  parameters: [string, string][];
  size_bytes: number;
  table_rows: number;
  scans: number;
  definition: string;
}

export interface VectorBuild {
  pid: number;
  index: string;
  table: string;
  phase: string;
  seconds: number;
  blocks_done: number;
  blocks_total: number;
  tuples_done: number;
  tuples_total: number;
}

export interface VectorSetting {
  name: string;
  value: string;
  unit: string | null;
  description: string;
}

export interface VectorQuery {
  query: string;
  calls: number;
  mean_ms: number;
  total_ms: number;
}

export interface VectorsReport {
  extension_version: string;
  columns: VectorColumn[];
  indexes: VectorIndex[];
  builds: VectorBuild[];
  settings: VectorSetting[];
  queries: VectorQuery[] | null;
  insights: Insight[];
}

export function readVectors(value: JsonValue | undefined): VectorsReport {
  const report = objectOf(value);
  return {
    extension_version: textOf(report, "extension_version"),
    columns: recordsOf(report, "columns", (row) => ({
      schema: textOf(row, "schema"),
      table: textOf(row, "table"),
      column: textOf(row, "column"),
      kind: textOf(row, "kind"),
      dimensions: numberOrNull(row, "dimensions"),
      rows: numberOf(row, "rows"),
      table_bytes: numberOf(row, "table_bytes"),
      indexes: textsOf(row, "indexes"),
    })),
    indexes: recordsOf(report, "indexes", (row) => ({
      schema: textOf(row, "schema"),
      name: textOf(row, "name"),
      table: textOf(row, "table"),
      column: textOrNull(row, "column"),
      method: textOf(row, "method"),
      valid: flag(row, "valid"),
      distance: textOf(row, "distance"),
      operator: textOf(row, "operator"),
      operator_class: textOf(row, "operator_class"),
      parameters: listOf(row, "parameters").flatMap((pair) =>
        Array.isArray(pair) && typeof pair[0] === "string" && (typeof pair[1] === "string" || typeof pair[1] === "number")
          ? [[pair[0], String(pair[1])] as [string, string]]
          : [],
      ),
      size_bytes: numberOf(row, "size_bytes"),
      table_rows: numberOf(row, "table_rows"),
      scans: numberOf(row, "scans"),
      definition: textOf(row, "definition"),
    })),
    builds: recordsOf(report, "builds", (row) => ({
      pid: numberOf(row, "pid"),
      index: textOf(row, "index"),
      table: textOf(row, "table"),
      phase: textOf(row, "phase"),
      seconds: numberOf(row, "seconds"),
      blocks_done: numberOf(row, "blocks_done"),
      blocks_total: numberOf(row, "blocks_total"),
      tuples_done: numberOf(row, "tuples_done"),
      tuples_total: numberOf(row, "tuples_total"),
    })),
    settings: recordsOf(report, "settings", (row) => ({
      name: textOf(row, "name"),
      value: textOf(row, "value"),
      unit: textOrNull(row, "unit"),
      description: textOf(row, "description"),
    })),
    queries: Array.isArray(report["queries"])
      ? report["queries"].filter(isObject).map((row) => ({
          query: textOf(row, "query"),
          calls: numberOf(row, "calls"),
          mean_ms: numberOf(row, "mean_ms"),
          total_ms: numberOf(row, "total_ms"),
        }))
      : null,
    insights: insightsOf(report),
  };
}

export function vectorTypeText(column: Pick<VectorColumn, "kind" | "dimensions">): string {
  return column.dimensions === null ? column.kind : `${column.kind}(${column.dimensions})`;
}

const METHOD_LABELS: Readonly<Record<string, string>> = { hnsw: "HNSW", ivfflat: "IVFFlat" };
const DISTANCE_LABELS: Readonly<Record<string, string>> = {
  cosine: "Cosine",
  l2: "Euclidean (L2)",
  "inner product": "Inner product",
  l1: "Manhattan (L1)",
  hamming: "Hamming",
  jaccard: "Jaccard",
};

export const methodLabel = (method: string) => METHOD_LABELS[method] ?? method;
export const distanceLabel = (distance: string) => DISTANCE_LABELS[distance] ?? distance;

/** A setting's value: sizes in kB and 8kB pages as bytes, other units after the value. */
export function settingValueText(setting: Pick<VectorSetting, "value" | "unit">): string {
  const number = Number(setting.value);
  if (setting.unit === "kB" && setting.value !== "" && Number.isFinite(number)) return formatBytes(number * 1024);
  if (setting.unit === "8kB" && setting.value !== "" && Number.isFinite(number)) return formatBytes(number * 8192);
  return setting.unit === null || setting.unit === "" ? setting.value : `${setting.value} ${setting.unit}`;
}

/** Blocks done over blocks total when the total is set, else tuples; "—" when that total is 0. */
export function buildProgress(build: VectorBuild): { ratio: number | null; text: string } {
  const [done, total] = build.blocks_total > 0 ? [build.blocks_done, build.blocks_total] : [build.tuples_done, build.tuples_total];
  if (total <= 0) return { ratio: null, text: "—" };
  const ratio = done / total;
  return { ratio, text: formatPercent(ratio, 0) };
}

/** True for a column without an index that a search would read in full on a sizeable table. */
export const unindexedLarge = (column: VectorColumn) => column.indexes.length === 0 && column.rows >= 10000;

/** Whether the back end stopped a list at its limit: its `truncated` flag, when the report carries one. */
export function stoppedAtLimit(value: JsonValue | undefined): boolean {
  return objectOf(value)["truncated"] === true;
}

/**
 * The footnote of the tables or the indexes: the rows shown of those in the
 * report, and, when the report stopped at its limit, that it holds only the
 * largest of them.
 */
export function listFootnote(shown: number, all: number, noun: "tables" | "indexes", truncated: boolean, rest: string): string {
  const count = `${formatNumber(shown)} of ${formatNumber(all)} ${noun}`;
  const limit = truncated ? ` · the report stops at the ${formatNumber(all)} largest` : "";
  return `${count}${limit} · ${rest}`;
}
