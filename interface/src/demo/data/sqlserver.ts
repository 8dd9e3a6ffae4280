// The treasury ledger: a SQL Server database of cash positions and bank transfers.

import type { DemoDataSet } from "../dataSet";
import { tableReport } from "./tables";

const SERIES_POINTS = 120;
// A captured two-minute-resolution probe: steady round trips with one slow spell.
const captured = Array.from({ length: SERIES_POINTS }, (_, i) => Math.round((1.6 + 0.5 * Math.sin(i / 9) + (i > 80 && i < 90 ? 2.4 : 0)) * 100) / 100);

const CONSOLE_INPUT = `SELECT TOP (5) currency, SUM(amount_minor) AS position_minor, COUNT(*) AS transfers
FROM treasury.bank_transfers
WHERE value_date = CAST(SYSUTCDATETIME() AS date)
GROUP BY currency
ORDER BY position_minor DESC;`;

export const sqlserver: DemoDataSet = {
  server: { engine: "sqlserver", flavor: "SQL Server", version: "16.0.4135.4" },
  views: [
    { id: "overview", title: "Overview" },
    { id: "sessions", title: "Sessions" },
    { id: "locks", title: "Locks" },
    { id: "queries", title: "Query performance" },
    { id: "tables", title: "Tables" },
    { id: "columns", title: "Columns" },
    { id: "indexes", title: "Indexes" },
    { id: "access", title: "Access & limits" },
    { id: "console", title: "SQL console" },
  ],
  payloads: {
    overview: {
      database: "TavolkDemo",
      state: "ONLINE",
      recovery_model: "FULL",
      database_read_only: false,
      compatibility_level: 160,
      visible_tables: 18,
      visible_indexes: 41,
      edition: "Developer Edition (64-bit)",
      login: "tavolk_monitor",
      version: "16.0.4135.4",
      monitoring: true,
      warnings: [],
      insights: [],
    },
    sessions: tableReport(
      ["session_id", "login_name", "host_name", "program_name", "session_status", "request_status", "command", "cpu_ms", "elapsed_ms", "logical_reads", "wait_type", "wait_ms", "blocking_session_id", "open_transaction_count", "sql_text"],
      [
        ["58", "treasury_app", "tr-app-01", "treasury-service", "running", "running", "SELECT", "412", "1830", "90211", null, "0", "0", "1", "SELECT account_id, SUM(amount_minor) FROM treasury.bank_transfers GROUP BY account_id"],
        ["61", "recon_job", "batch-02", "nightly-reconciliation", "running", "suspended", "UPDATE", "35", "5120", "1204", "LCK_M_U", "4890", "58", "1", "UPDATE treasury.cash_positions SET reconciled = 1 WHERE value_date = @d"],
        ["64", "tavolk_monitor", "analyst-laptop", "Tavolk", "running", "running", "SELECT", "1", "2", "18", null, "0", "0", "0", "SELECT TOP (201) s.session_id, s.login_name FROM sys.dm_exec_sessions s"],
      ],
    ),
    locks: tableReport(
      ["session_id", "resource_type", "resource_description", "request_mode", "request_status", "request_owner_type"],
      [
        ["61", "KEY", "(8194443284a0)", "U", "WAIT", "TRANSACTION"],
        ["58", "KEY", "(8194443284a0)", "X", "GRANT", "TRANSACTION"],
        ["58", "OBJECT", "", "IX", "GRANT", "TRANSACTION"],
      ],
    ),
    queries: tableReport(
      ["execution_count", "total_elapsed_ms", "total_cpu_ms", "total_logical_reads", "mean_elapsed_ms", "last_execution_time", "sql_text"],
      [
        ["18211", "94120.400", "61233.900", "28410022", "5.170", "2026-12-17T09:41:07.210", "SELECT account_id, SUM(amount_minor) FROM treasury.bank_transfers WHERE value_date = @d GROUP BY account_id"],
        ["4210", "21877.000", "9120.500", "1822019", "5.196", "2026-12-17T09:40:58.030", "INSERT INTO treasury.bank_transfers (account_id, amount_minor, currency, value_date) VALUES (@a, @m, @c, @d)"],
        ["96", "15022.800", "14110.200", "9912831", "156.488", "2026-12-17T06:00:12.770", "UPDATE treasury.cash_positions SET reconciled = 1 WHERE value_date = @d"],
      ],
    ),
    tables: tableReport(
      ["schema_name", "table_name", "object_id", "estimated_rows", "create_date", "modify_date", "temporal_type_desc"],
      [
        ["treasury", "accounts", "581577110", "418", "2024-03-04T10:12:40.110", "2026-11-02T08:31:05.540", "NON_TEMPORAL_TABLE"],
        ["treasury", "bank_transfers", "613577224", "4821930", "2024-03-04T10:12:40.230", "2026-09-18T14:02:11", "NON_TEMPORAL_TABLE"],
        ["treasury", "cash_positions", "645577338", "91240", "2024-03-04T10:12:40.340", "2026-12-01T06:00:00.120", "SYSTEM_VERSIONED_TEMPORAL_TABLE"],
        ["treasury", "fx_rates", "677577452", "52120", "2024-05-21T16:44:03.910", "2024-05-21T16:44:03.910", "NON_TEMPORAL_TABLE"],
      ],
    ),
    columns: tableReport(
      ["schema_name", "table_name", "column_id", "column_name", "data_type", "max_length_bytes", "precision", "scale", "is_nullable", "is_identity", "is_computed"],
      [
        ["treasury", "bank_transfers", "1", "transfer_id", "bigint", "8", "19", "0", "false", "true", "false"],
        ["treasury", "bank_transfers", "2", "account_id", "int", "4", "10", "0", "false", "false", "false"],
        ["treasury", "bank_transfers", "3", "amount_minor", "bigint", "8", "19", "0", "false", "false", "false"],
        ["treasury", "bank_transfers", "4", "currency", "char", "3", "0", "0", "false", "false", "false"],
        ["treasury", "bank_transfers", "5", "value_date", "date", "3", "10", "0", "false", "false", "false"],
        ["treasury", "bank_transfers", "6", "reference", "nvarchar", "280", "0", "0", "true", "false", "false"],
      ],
    ),
    indexes: tableReport(
      ["schema_name", "table_name", "index_name", "type_desc", "is_unique", "is_primary_key", "is_disabled", "column_name", "key_ordinal", "is_included_column", "is_descending_key"],
      [
        ["treasury", "bank_transfers", "IX_bank_transfers_value_date", "NONCLUSTERED", "false", "false", "false", "value_date", "1", "false", "false"],
        ["treasury", "bank_transfers", "IX_bank_transfers_value_date", "NONCLUSTERED", "false", "false", "false", "amount_minor", "0", "true", "false"],
        ["treasury", "bank_transfers", "PK_bank_transfers", "CLUSTERED", "true", "true", "false", "transfer_id", "1", "false", "false"],
        ["treasury", "cash_positions", "PK_cash_positions", "CLUSTERED", "true", "true", "false", "position_id", "1", "false", "false"],
      ],
    ),
    access: {
      write_access: "unknown",
      evidence: [],
      monitoring: true,
      locks: true,
      query_stats: true,
      notes: [
        "These checks report visible server/database-wide grants and roles. Object/schema permissions, ownership chains, modules and external authorization can prevent a complete check; no absence of write privileges is claimed.",
        "Views, synonyms and ownership chains are resolved by SQL Server and may refer outside this database; the name guard is not an authorization boundary. Verify their grants and dependencies.",
        "Use a dedicated read-only account and separate analytics capacity or a read-only replica where supported. Safe Mode does not reduce database grants or the cost of a read.",
        "SQL Server has no read-only transaction mode. Tavolk accepts one parsed SELECT/CTE, blocks writes, direct user-function calls, external rowsets, explicit cross-database names and hints, and never offers write mode for this adapter.",
      ],
      limits: { rows: 1000, result_bytes: 8388608, columns: 128, lob_bytes: 65536, request_seconds: 10, cancellation_ack_seconds: 2, lock_wait_ms: 3000, estimated_cost_limit: 10 },
      limits_note:
        "TEXTSIZE can truncate LOB values; exports contain the displayed bounded values. The cost governor rejects high estimated cost, not a measured execution time. Request expiry sends TDS Attention; a missing acknowledgement is reported and the socket is closed.",
    },
  },
  console_input: CONSOLE_INPUT,
  console: {
    statements: [
      {
        columns: ["currency", "position_minor", "transfers"],
        rows: [
          ["EUR", "184203311", "12044"],
          ["USD", "92110240", "5210"],
          ["GBP", "40122980", "2281"],
          ["CHF", "8120000", "310"],
          ["SEK", "1204500", "96"],
        ],
        row_count: 5,
        truncated: false,
        command: "SELECT",
        rows_affected: 0,
      },
    ],
    error: null,
    read_only: true,
    duration_ms: 18.4,
  },
  series: {
    interval_seconds: 5,
    times: Array.from({ length: SERIES_POINTS }, (_, i) => 1_797_000_000 + i * 5),
    values: { "probe.latency_ms": captured },
  },
};
