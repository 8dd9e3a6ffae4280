import { describe, expect, it } from "vitest";
import {
  buildProgress,
  cacheHitFigure,
  connectionsTone,
  dropIndexSql,
  foreignKeyIndexSql,
  indexPasses,
  indexSummary,
  listFootnote,
  quoteIdentifier,
  readIndexes,
  readLocks,
  readSessions,
  readTables,
  readVectors,
  sessionCounts,
  sessionPasses,
  sessionsUnit,
  settingValueText,
  sortTables,
  statementKey,
  stateClass,
  stoppedAtLimit,
  stuckProcesses,
  stuckText,
  tableRules,
  vectorTypeText,
  type LockNode,
  type PgIndex,
  type PgSession,
  type PgTable,
  type Statement,
  type VectorBuild,
} from "./postgresModel";

const table = (fields: Partial<PgTable>): PgTable => ({ ...readTables({ tables: [{ schema: "public", name: "t" }] })[0], ...fields }) as PgTable;
const session = (fields: Partial<PgSession>): PgSession => ({ ...readSessions({ sessions: [{ backend_type: "client backend" }] })[0], ...fields }) as PgSession;
const index = (fields: Partial<PgIndex>): PgIndex => ({ ...readIndexes({ indexes: [{ schema: "public", name: "i" }] }).indexes[0], ...fields }) as PgIndex;

describe("overview figures", () => {
  it.each<[number, number, string | undefined]>([
    [40, 50, "warning"],
    [48, 50, "critical"],
    [39, 50, undefined],
    [3, 0, "critical"],
  ])("tones %d of %d connections as %s", (total, max, tone) => {
    expect(connectionsTone(total, max)).toBe(tone);
  });

  it.each<[number | undefined, string, string | undefined]>([
    [0.9995, "99.95", undefined],
    [0.95, "95.0", undefined],
    [0.949, "94.9", "warning"],
    [1, "100.00", undefined],
    [undefined, "—", undefined],
  ])("shows a cache hit ratio of %s as %s", (ratio, value, tone) => {
    expect(cacheHitFigure(ratio)).toEqual({ value, tone });
  });

  it.each<[number, string]>([
    [0, " sessions"],
    [1, " session"],
    [2, " sessions"],
  ])("names %d blocked with %j", (count, unit) => {
    expect(sessionsUnit(count)).toBe(unit);
  });
});

describe("sessions", () => {
  const rows = [
    session({ pid: 1, state: "active" }),
    session({ pid: 2, state: "idle in transaction", state_seconds: 90 }),
    session({ pid: 3, state: "idle in transaction (aborted)", state_seconds: 30, blocked_by: [1] }),
    session({ pid: 4, state: null, backend_type: "autovacuum launcher", application: "pg_cron scheduler" }),
  ];

  it("counts the client sessions only, and every other row as background", () => {
    expect(sessionCounts(rows)).toEqual({ clients: 3, background: 1, active: 1, idleInTransaction: 2, oldestIdleSeconds: 90, blocked: 1 });
    expect(sessionCounts(rows.slice(0, 1)).background).toBe(0);
  });

  it.each<[string | null, string]>([
    ["active", "state-active"],
    ["idle in transaction (aborted)", "state-idle-in-transaction--aborted-"],
    ["fastpath function call", "state-fastpath-function-call"],
    [null, "state-none"],
  ])("gives state %j the class %s", (state, className) => {
    expect(stateClass(state)).toBe(className);
  });

  it.each<["all" | "active" | "idle" | "chains", string, number[]]>([
    ["all", "", [1, 2, 3, 4]],
    ["active", "", [1]],
    ["idle", "", [2, 3]],
    ["chains", "", [3]],
    ["all", "cron", [4]],
    ["all", "3 aborted", [3]],
  ])("filters %s with %j to %j", (kind, filter, pids) => {
    expect(rows.filter((row) => sessionPasses(row, kind, filter)).map((row) => row.pid)).toEqual(pids);
  });
});

describe("locks", () => {
  const node = (pid: number, waiters: LockNode[] = []): LockNode => ({
    pid,
    application: "",
    state: null,
    waiting_for: null,
    wait_seconds: null,
    transaction_seconds: null,
    query: null,
    waiters,
  });

  it("counts every waiter at any depth under the roots", () => {
    const tree = [node(1, [node(2, [node(4)]), node(3)])];
    expect(stuckProcesses(tree)).toBe(3);
    expect(stuckText(3)).toBe("3 processes stuck behind them");
    expect(stuckText(1)).toBe("1 process stuck behind them");
    expect(stuckProcesses([])).toBe(0);
  });

  it("reads a prepared transaction's lock with a null pid", () => {
    const report = readLocks({ locks: [{ pid: null, mode: "RowExclusiveLock", granted: true }], summary: { total: 1 } });
    expect(report.locks[0]?.pid).toBeNull();
    expect(report.summary).toEqual({ total: 1, waiting: 0, access_exclusive: 0, hidden: 0 });
  });
});

describe("queries", () => {
  it.each<[Partial<Statement>, string]>([
    [{ queryid: "-42", user: "app" }, "-42:app"],
    [{ queryid: null, query: `SELECT ${"x".repeat(80)}`, user: null }, `SELECT ${"x".repeat(57)}:`],
  ])("keys a statement %j as %s", (fields, key) => {
    expect(statementKey({ query: "", queryid: null, user: null, ...fields } as Statement)).toBe(key);
  });
});

describe("tables", () => {
  it.each<[Partial<PgTable>, boolean]>([
    [{ rows: 200000, seq_scans: 60, index_scans: 40 }, true],
    [{ rows: 200000, seq_scans: 60, index_scans: 60 }, false],
    [{ rows: 200000, seq_scans: 60, index_scans: null }, true],
    [{ rows: 100000, seq_scans: 60, index_scans: 0 }, false],
    [{ rows: 200000, seq_scans: 50, index_scans: 0 }, false],
  ])("flags sequential scans of %j: %s", (fields, flagged) => {
    expect(tableRules(table(fields)).seqWarning).toBe(flagged);
  });

  it.each<[number, number, boolean]>([
    [10001, 50000, true],
    [10000, 1000, false],
    [20000, 100000, false],
  ])("flags %d dead rows beside %d live: %s", (dead, rows, flagged) => {
    expect(tableRules(table({ dead_rows: dead, rows })).deadWarning).toBe(flagged);
  });

  it("reads index use as none without indexes", () => {
    expect(tableRules(table({ index_scans: null })).indexUse).toBeNull();
    expect(tableRules(table({ index_scans: 3, seq_scans: 1 })).indexUse).toBe(0.75);
  });

  it("sorts never-vacuumed tables first under Last vacuum, then the longest ago", () => {
    const tables = [table({ name: "a", last_vacuum_seconds: 10 }), table({ name: "b", last_vacuum_seconds: null }), table({ name: "c", last_vacuum_seconds: 500 })];
    expect(sortTables(tables, "vacuum").map((each) => each.name)).toEqual(["b", "c", "a"]);
    expect(sortTables(tables, "writes").map((each) => each.name)).toEqual(["a", "b", "c"]);
  });
});

describe("indexes", () => {
  it.each<[string, string]>([
    ["order_items", "order_items"],
    ["Order", '"Order"'],
    ["_tmp$1", "_tmp$1"],
    ["1st", '"1st"'],
    ['say "hi"', '"say ""hi"""'],
    ["", '""'],
  ])("quotes %s as %s", (name, quoted) => {
    expect(quoteIdentifier(name)).toBe(quoted);
  });

  it("writes the SQL to copy with quoted columns and names; the foreign key's table is already quoted", () => {
    expect(
      foreignKeyIndexSql({ constraint: "fk", table: 'public."Orders"', columns: ["customer_id", "Region"], references: "customers", table_rows: 5 }),
    ).toBe('CREATE INDEX CONCURRENTLY ON public."Orders" (customer_id, "Region");');
    expect(dropIndexSql({ schema: "Shop", name: "orders_ref_dup" })).toBe('DROP INDEX CONCURRENTLY "Shop".orders_ref_dup;');
  });

  it("sums only unused, duplicate and redundant sizes as freeable; an invalid index counts but frees nothing", () => {
    const summary = indexSummary([
      index({ issue: "unused", size_bytes: 100 }),
      index({ issue: "duplicate", size_bytes: 20 }),
      index({ issue: "redundant", size_bytes: 3 }),
      index({ issue: "invalid", size_bytes: 5000 }),
      index({ issue: null, size_bytes: 7 }),
    ]);
    expect(summary).toEqual({ toReview: 4, freeableBytes: 123, invalid: 1, totalBytes: 5130 });
  });

  it.each<["all" | "review" | "unused" | "duplicate", string[]]>([
    ["all", ["a", "b", "c", "d"]],
    ["review", ["b", "c", "d"]],
    ["unused", ["b"]],
    ["duplicate", ["c", "d"]],
  ])("filters %s to %j", (kind, names) => {
    const indexes = [index({ name: "a" }), index({ name: "b", issue: "unused" }), index({ name: "c", issue: "duplicate" }), index({ name: "d", issue: "redundant" })];
    expect(indexes.filter((each) => indexPasses(each, kind, "")).map((each) => each.name)).toEqual(names);
  });

  it("ignores an issue it does not know", () => {
    expect(readIndexes({ indexes: [{ issue: "bloated" }] }).indexes[0]?.issue).toBeNull();
  });
});

describe("vectors", () => {
  const build = (fields: Partial<VectorBuild>): VectorBuild => ({
    pid: 1,
    index: "",
    table: "t",
    phase: "building",
    seconds: 3,
    blocks_done: 0,
    blocks_total: 0,
    tuples_done: 0,
    tuples_total: 0,
    ...fields,
  });

  it.each<[Partial<VectorBuild>, string]>([
    [{ blocks_total: 0, tuples_total: 0 }, "—"],
    [{ blocks_done: 1, blocks_total: 4, tuples_done: 9, tuples_total: 10 }, "25%"],
    [{ tuples_done: 9, tuples_total: 10 }, "90%"],
  ])("shows the progress of a build with %j as %s", (fields, text) => {
    expect(buildProgress(build(fields)).text).toBe(text);
  });

  it.each<[string, string | null, string]>([
    ["8", "kB", "8.0 kB"],
    ["16384", "8kB", "128 MB"],
    ["40", "ms", "40 ms"],
    ["on", null, "on"],
  ])("shows the setting %s %s as %s", (value, unit, text) => {
    expect(settingValueText({ value, unit })).toBe(text);
  });

  it("names types with and without dimensions and reads numeric index parameters", () => {
    expect(vectorTypeText({ kind: "vector", dimensions: 1536 })).toBe("vector(1536)");
    expect(vectorTypeText({ kind: "sparsevec", dimensions: null })).toBe("sparsevec");
    const report = readVectors({ indexes: [{ parameters: [["m", 16], ["ef_construction", 64]] }], queries: null });
    expect(report.indexes[0]?.parameters).toEqual([
      ["m", "16"],
      ["ef_construction", "64"],
    ]);
    expect(report.queries).toBeNull();
  });
});

describe("the footnote of a list the report may have stopped", () => {
  it.each([
    [{ tables: [], truncated: true }, true],
    [{ tables: [], truncated: false }, false],
    [{ tables: [] }, false],
    [null, false],
  ])("%j stopped at its limit: %s", (report, stopped) => {
    expect(stoppedAtLimit(report)).toBe(stopped);
  });

  it.each([
    [12, 1000, false, "12 of 1,000 tables · click a row"],
    [1000, 1000, true, "1,000 of 1,000 tables · the report stops at the 1,000 largest · click a row"],
  ])("%i of %i (stopped %s)", (shown, all, truncated, text) => {
    expect(listFootnote(shown, all, "tables", truncated, "click a row")).toBe(text);
  });
});
