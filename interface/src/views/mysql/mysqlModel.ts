// The MySQL screens' reports as the interface reads them, and the rules the
// screens apply: the row filter, the query cell's summary, view and channel
// titles.

import type { JsonValue } from "../../backend/types";
import {
  insightsOf,
  isObject,
  listOf,
  numberOf,
  numberOrNull,
  objectOf,
  textOrNull,
  type JsonObject,
} from "../../connection/reportFields";
import type { Insight } from "../../model/dashboard";

export interface MysqlOverview {
  questions: number;
  connections: number | null;
  max_connections: number | null;
  running: number | null;
  cache_hit_ratio: number | null;
  buffer_pool_bytes: number | null;
  row_lock_waits: number | null;
  database: string | null;
  database_bytes: number | null;
  tables: number | null;
  uptime_seconds: number | null;
  slow_queries: number;
  insights: Insight[];
}

export function readOverview(value: JsonValue | undefined): MysqlOverview {
  const report = objectOf(value);
  return {
    questions: numberOf(report, "questions"),
    connections: numberOrNull(report, "connections"),
    max_connections: numberOrNull(report, "max_connections"),
    running: numberOrNull(report, "running"),
    cache_hit_ratio: numberOrNull(report, "cache_hit_ratio"),
    buffer_pool_bytes: numberOrNull(report, "buffer_pool_bytes"),
    row_lock_waits: numberOrNull(report, "row_lock_waits"),
    database: textOrNull(report, "database"),
    database_bytes: numberOrNull(report, "database_bytes"),
    tables: numberOrNull(report, "tables"),
    uptime_seconds: numberOrNull(report, "uptime_seconds"),
    slow_queries: numberOf(report, "slow_queries"),
    insights: insightsOf(report),
  };
}

/** The rows of a list field that are objects, in report order. */
export function rowsOf(report: JsonObject, key: string): JsonObject[] {
  return listOf(report, key).filter(isObject);
}

/**
 * Whether a row passes the filter: the row's whole JSON text, field names
 * included, contains the filter, ignoring case.
 */
export function rowMatches(filter: string, row: JsonValue): boolean {
  if (filter === "") return true;
  return JSON.stringify(row).toLowerCase().includes(filter.toLowerCase());
}

export function filterRows<T extends JsonValue>(rows: readonly T[], filter: string): T[] {
  return rows.filter((row) => rowMatches(filter, row));
}

const SUMMARY_LENGTH = 100;

/** The collapsed line of a query: its first 100 characters, and "…" when it is longer. */
export function querySummary(query: string): string {
  const characters = Array.from(query);
  return characters.length <= SUMMARY_LENGTH ? query : `${characters.slice(0, SUMMARY_LENGTH).join("")}…`;
}

const VIEW_TITLES: Readonly<Record<string, string>> = {
  sessions: "Sessions",
  tables: "Tables",
  indexes: "Indexes",
  queries: "Queries",
  locks: "Locks",
  innodb: "InnoDB",
  replication: "Replication",
};

export function viewTitle(view: string): string {
  return Object.hasOwn(VIEW_TITLES, view) ? (VIEW_TITLES[view] ?? view) : view;
}

/** A replica channel's title: its Channel_Name, else its Connection_name, else "Channel {n}". */
export function channelTitle(channel: JsonObject, index: number): string {
  for (const key of ["Channel_Name", "Connection_name"]) {
    const name = channel[key];
    if (typeof name === "string" && name !== "") return name;
  }
  return `Channel ${index + 1}`;
}

/** A field that may be a number or a decimal text, as display text. */
export function cellText(value: JsonValue | undefined): string | null {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return null;
}

export const TABLES_FOOTNOTE =
  "InnoDB row counts are estimates. Free space belongs to a tablespace and can be shared by several tables.";

/** The indexes footnote, with the missing-statistics sentence when usage is unavailable. */
export function indexesFootnote(usageAvailable: boolean): string {
  const base =
    "Read counts cover the current statistics period; zero reads alone do not mean an index can be removed. Review constraints and workload before changing indexes.";
  return usageAvailable ? base : `${base} Index usage statistics are unavailable for this connection.`;
}
