// The SQLite screens' reports as the interface reads them, and the rules the
// screens apply: free space, table order, the quick check's outcome and the
// SQL they offer to copy.

import type { JsonValue } from "../../backend/types";
import {
  flag,
  insightsOf,
  isObject,
  numberOf,
  numberOrNull,
  objectOf,
  recordsOf,
  textOf,
  textOrNull,
  textsOf,
} from "../../connection/reportFields";
import type { Insight } from "../../model/dashboard";

export interface LargestTable {
  name: string;
  rows: number | null;
  bytes: number;
  index_bytes: number;
}

export interface SqliteOverview {
  path: string;
  file_bytes: number;
  modified_seconds: number | null;
  page_size: number;
  page_count: number;
  freelist_count: number;
  wal_bytes: number | null;
  journal_mode: string;
  tables: number;
  indexes: number;
  views: number;
  triggers: number;
  largest: LargestTable[];
  sqlite_version: string;
  auto_vacuum: string;
  encoding: string;
  user_version: number;
  insights: Insight[];
}

export function readOverview(value: JsonValue | undefined): SqliteOverview {
  const report = objectOf(value);
  const autoVacuum = report["auto_vacuum"];
  return {
    path: textOf(report, "path"),
    file_bytes: numberOf(report, "file_bytes"),
    modified_seconds: numberOrNull(report, "modified_seconds"),
    page_size: numberOf(report, "page_size"),
    page_count: numberOf(report, "page_count"),
    freelist_count: numberOf(report, "freelist_count"),
    wal_bytes: numberOrNull(report, "wal_bytes"),
    journal_mode: textOf(report, "journal_mode"),
    tables: numberOf(report, "tables"),
    indexes: numberOf(report, "indexes"),
    views: numberOf(report, "views"),
    triggers: numberOf(report, "triggers"),
    largest: recordsOf(report, "largest", (row) => ({
      name: textOf(row, "name"),
      rows: numberOrNull(row, "rows"),
      bytes: numberOf(row, "bytes"),
      index_bytes: numberOf(row, "index_bytes"),
    })),
    sqlite_version: textOf(report, "sqlite_version"),
    auto_vacuum: typeof autoVacuum === "number" ? String(autoVacuum) : textOf(report, "auto_vacuum"),
    encoding: textOf(report, "encoding"),
    user_version: numberOf(report, "user_version"),
    insights: insightsOf(report),
  };
}

const FREE_SHARE_WARNING = 0.25;
const FREE_BYTES_WARNING = 10 * 1024 * 1024;

/** The free pages' bytes and share of the file; a warning only when both are large. */
export function freeSpace(overview: Pick<SqliteOverview, "freelist_count" | "page_size" | "page_count">) {
  const bytes = overview.freelist_count * overview.page_size;
  const share = overview.freelist_count / Math.max(1, overview.page_count);
  return { bytes, share, warning: share > FREE_SHARE_WARNING && bytes > FREE_BYTES_WARNING };
}

export interface SqliteTable {
  name: string;
  kind: string;
  without_rowid: boolean;
  strict: boolean;
  columns: number;
  rows: number | null;
  rows_estimated: boolean;
  bytes: number | null;
  index_bytes: number | null;
  unused_bytes: number | null;
  primary_key: string[];
  indexes: number;
  foreign_keys: number;
}

export interface TablesReport {
  tables: SqliteTable[];
  analyzed: boolean;
  sizes_known: boolean;
}

export function readTables(value: JsonValue | undefined): TablesReport {
  const report = objectOf(value);
  return {
    tables: recordsOf(report, "tables", (row) => ({
      name: textOf(row, "name"),
      kind: textOf(row, "kind"),
      without_rowid: flag(row, "without_rowid"),
      strict: flag(row, "strict"),
      columns: numberOf(row, "columns"),
      rows: numberOrNull(row, "rows"),
      rows_estimated: flag(row, "rows_estimated"),
      bytes: numberOrNull(row, "bytes"),
      index_bytes: numberOrNull(row, "index_bytes"),
      unused_bytes: numberOrNull(row, "unused_bytes"),
      primary_key: textsOf(row, "primary_key"),
      indexes: numberOf(row, "indexes"),
      foreign_keys: numberOf(row, "foreign_keys"),
    })),
    analyzed: flag(report, "analyzed"),
    sizes_known: report["sizes_known"] !== false,
  };
}

export const tableTotal = (table: Pick<SqliteTable, "bytes" | "index_bytes">) => (table.bytes ?? 0) + (table.index_bytes ?? 0);

/** Largest first by data and index bytes together; ties by rows, most first. */
export function sortTables(tables: readonly SqliteTable[]): SqliteTable[] {
  return [...tables].sort((a, b) => tableTotal(b) - tableTotal(a) || (b.rows ?? 0) - (a.rows ?? 0));
}

/** The primary key as shown: its columns, or "—" for a virtual table and "rowid" otherwise. */
export function primaryKeyText(table: Pick<SqliteTable, "primary_key" | "kind">): { text: string; muted: boolean } {
  if (table.primary_key.length > 0) return { text: table.primary_key.join(", "), muted: false };
  return { text: table.kind === "virtual" ? "—" : "rowid", muted: true };
}

export function tablesFootnote(report: Pick<TablesReport, "analyzed" | "sizes_known">): string {
  const rows = report.analyzed
    ? "Row counts come from sqlite_stat1 where marked estimated, otherwise they are counted."
    : "ANALYZE has never run: row counts are counted, which stops after a few seconds on big files.";
  return report.sizes_known ? rows : `${rows} Sizes are not shown: the file is too large to measure in a few seconds.`;
}

export interface SqliteIndex {
  name: string;
  table: string;
  columns: string[];
  origin: string;
  unique: boolean;
  partial: boolean;
  bytes: number | null;
  issue: "duplicate" | "redundant" | null;
  covered_by: string | null;
  sql: string | null;
}

export interface ForeignKey {
  table: string;
  columns: string[];
  references: string;
  rows: number | null;
}

export interface IndexesReport {
  indexes: SqliteIndex[];
  unindexed_foreign_keys: ForeignKey[];
  sizes_known: boolean;
}

export function readIndexes(value: JsonValue | undefined): IndexesReport {
  const report = objectOf(value);
  return {
    indexes: recordsOf(report, "indexes", (row) => {
      const issue = row["issue"];
      return {
        name: textOf(row, "name"),
        table: textOf(row, "table"),
        columns: textsOf(row, "columns"),
        origin: textOf(row, "origin"),
        unique: flag(row, "unique"),
        partial: flag(row, "partial"),
        bytes: numberOrNull(row, "bytes"),
        issue: issue === "duplicate" || issue === "redundant" ? issue : null,
        covered_by: textOrNull(row, "covered_by"),
        sql: textOrNull(row, "sql"),
      };
    }),
    unindexed_foreign_keys: recordsOf(report, "unindexed_foreign_keys", (row) => ({
      table: textOf(row, "table"),
      columns: textsOf(row, "columns"),
      references: textOf(row, "references"),
      rows: numberOrNull(row, "rows"),
    })),
    sizes_known: report["sizes_known"] !== false,
  };
}

export const ISSUE_LABELS = { duplicate: "duplicate", redundant: "covered" } as const;

/**
 * An identifier in double quotes with inner quotes doubled. Always quoted: a
 * name from the file may be a keyword, hold blanks or quotes, or differ only
 * in case, and SQLite reads a quoted name exactly as written.
 */
export function quoteIdentifier(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

/** The index that serves a foreign key, named "{table}_{column names}"; every name quoted. */
export function foreignKeyIndexSql(key: Pick<ForeignKey, "table" | "columns">): string {
  const name = `${key.table}_${key.columns.join("_")}`;
  return `CREATE INDEX ${quoteIdentifier(name)} ON ${quoteIdentifier(key.table)} (${key.columns.map(quoteIdentifier).join(", ")});`;
}

export function dropIndexSql(name: string): string {
  return `DROP INDEX ${quoteIdentifier(name)};`;
}

/** The note under a flagged index: what covers it, then the statement that removes it. */
export function issueNote(index: Pick<SqliteIndex, "issue" | "covered_by" | "name">): string | null {
  if (index.issue === null) return null;
  const covering = index.covered_by ?? "another index";
  const reason =
    index.issue === "duplicate" ? `Same columns as ${covering}.` : `Its columns lead ${covering}, which answers the same lookups.`;
  return `${reason} ${dropIndexSql(index.name).slice(0, -1)} saves the space and the work on every write.`;
}

/** The index size as shown: bytes, "in the table" for a primary-key index without size, else "—". */
export function indexSizeText(index: Pick<SqliteIndex, "bytes" | "origin">, format: (bytes: number) => string): string {
  if (index.bytes !== null) return format(index.bytes);
  return index.origin === "primary key" ? "in the table" : "—";
}

export interface Pragma {
  name: string;
  value: string;
  description: string;
}

export function readPragmas(value: JsonValue | undefined): { pragmas: Pragma[]; check: string[] | null } {
  const report = objectOf(value);
  return {
    pragmas: recordsOf(report, "pragmas", (row) => {
      const stored = row["value"];
      return {
        name: textOf(row, "name"),
        value: typeof stored === "number" || typeof stored === "boolean" ? String(stored) : textOf(row, "value"),
        description: textOf(row, "description"),
      };
    }),
    check: Array.isArray(report["check"]) && isObject(value) ? textsOf(report, "check") : null,
  };
}

const SHOWN_PROBLEMS = 5;

/** "No problems found." for a single "ok", else the count and the first five lines. */
export function quickCheckOutcome(lines: readonly string[]): string {
  if (lines.length === 1 && lines[0] === "ok") return "No problems found.";
  const count = `${lines.length.toLocaleString("en-US")} ${lines.length === 1 ? "problem" : "problems"}`;
  const shown = lines.slice(0, SHOWN_PROBLEMS).join("; ");
  return `${count}: ${shown}${lines.length > SHOWN_PROBLEMS ? "…" : ""}`;
}
