// The SQL Server screens' reports as the interface reads them, the titles and
// notes of its table views, and how often each reloads.

import type { JsonValue } from "../../backend/types";
import { flag, insightsOf, numberOrNull, objectOf, textOrNull, textsOf } from "../../connection/reportFields";
import { MISSING, formatNumber } from "../../format/format";
import type { Insight } from "../../model/dashboard";

export interface SqlServerOverview {
  database: string | null;
  state: string | null;
  visible_tables: number | null;
  visible_indexes: number | null;
  database_read_only: boolean;
  edition: string | null;
  login: string | null;
  compatibility_level: number | null;
  insights: Insight[];
  warnings: string[];
}

export function readOverview(value: JsonValue | undefined): SqlServerOverview {
  const report = objectOf(value);
  return {
    database: textOrNull(report, "database"),
    state: textOrNull(report, "state"),
    visible_tables: numberOrNull(report, "visible_tables"),
    visible_indexes: numberOrNull(report, "visible_indexes"),
    database_read_only: flag(report, "database_read_only"),
    edition: textOrNull(report, "edition"),
    login: textOrNull(report, "login"),
    compatibility_level: numberOrNull(report, "compatibility_level"),
    insights: insightsOf(report),
    warnings: textsOf(report, "warnings"),
  };
}

export interface SqlServerLimits {
  rows: number | null;
  request_seconds: number | null;
  cancellation_ack_seconds: number | null;
  lock_wait_ms: number | null;
  estimated_cost_limit: number | null;
}

export interface SqlServerAccess {
  write_access: string;
  monitoring: boolean;
  limits: SqlServerLimits;
  limits_note: string;
  evidence: string[];
  notes: string[];
}

export function readAccess(value: JsonValue | undefined): SqlServerAccess {
  const report = objectOf(value);
  const limits = objectOf(report["limits"]);
  return {
    write_access: textOrNull(report, "write_access") ?? "",
    monitoring: flag(report, "monitoring"),
    limits: {
      rows: numberOrNull(limits, "rows"),
      request_seconds: numberOrNull(limits, "request_seconds"),
      cancellation_ack_seconds: numberOrNull(limits, "cancellation_ack_seconds"),
      lock_wait_ms: numberOrNull(limits, "lock_wait_ms"),
      estimated_cost_limit: numberOrNull(limits, "estimated_cost_limit"),
    },
    limits_note: textOrNull(report, "limits_note") ?? "",
    evidence: textsOf(report, "evidence"),
    notes: textsOf(report, "notes"),
  };
}

const plain = (value: number | null) => (value === null ? MISSING : String(value));
const local = (value: number | null) => (value === null ? MISSING : value.toLocaleString());

/** The access screen's cards and limits sentence. */
export function accessFigures(access: SqlServerAccess) {
  const { limits } = access;
  return {
    grants: access.write_access === "detected" ? "Detected" : "Unverified",
    monitoring: access.monitoring ? "Server scope" : "Own session",
    resultLimit: limits.rows === null ? MISSING : `${local(limits.rows)} rows`,
    deadline: limits.request_seconds === null ? MISSING : `${plain(limits.request_seconds)}s`,
    deadlineSub: `plus up to ${plain(limits.cancellation_ack_seconds)}s for cancellation acknowledgement`,
    lockLine: `Lock wait: ${local(limits.lock_wait_ms)} ms. Estimated query-cost limit: ${plain(limits.estimated_cost_limit)}. A high estimated-cost rejection is reported explicitly.`,
  };
}

/** The overview's cards and facts, "—" where a value is missing. */
export function overviewFigures(overview: SqlServerOverview) {
  return {
    database: overview.database ?? MISSING,
    state: overview.state ?? "state unavailable",
    tables: formatNumber(overview.visible_tables),
    indexes: formatNumber(overview.visible_indexes),
    mode: overview.database_read_only ? "Read-only" : "Read-write",
    edition: overview.edition ?? MISSING,
    login: overview.login ?? MISSING,
    compatibility: plain(overview.compatibility_level),
  };
}

interface TableViewText {
  title: string;
  note?: string;
}

const TABLE_VIEWS: Readonly<Record<string, TableViewText>> = {
  sessions: {
    title: "Sessions",
    note: "Activity in the connected database. Without server monitoring grants only this diagnostic connection is visible. SQL text is capped at 4,000 characters.",
  },
  locks: {
    title: "Locks",
    note: "Locks reported for the connected database. A lock is not by itself evidence of blocking; inspect request status and sessions together.",
  },
  queries: {
    title: "Query performance",
    note: "Query-cache statistics filtered by the plan's database ID. Times are milliseconds. Cache eviction and server restart reset these totals; this is not a complete query history. Refresh is manual.",
  },
  tables: {
    title: "Tables",
    note: "Row counts are estimates from partition metadata, not a table scan. Only tables visible to this account are listed.",
  },
  columns: {
    title: "Columns",
    note: "Visible user-table columns. Length is bytes; -1 means a MAX type. Precision and scale are reported by SQL Server.",
  },
  indexes: {
    title: "Indexes",
    note: "One row per index column, including included columns and key order. Columnstore and special index types may have ordinal zero. This list is not an index-health assessment.",
  },
};

/** A table view's title and note; an unknown view is its own title without a note. */
export function tableViewText(view: string): TableViewText {
  return TABLE_VIEWS[view] ?? { title: view };
}

/** Sessions and locks follow activity; the catalogue lists reload only on request. */
export function tableViewFloor(view: string): number | null {
  return view === "sessions" || view === "locks" ? 10 : null;
}
