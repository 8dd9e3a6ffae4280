// What the console looks like for each engine: the shape of its output, the
// editor's placeholder and label, the hint under the toolbar and whether the
// engine runs everything read-only.

import type { ConnectionConfig, EngineKind } from "../backend/types";

export type OutputKind = "sql" | "mongodb" | "redis";

const SQL_ENGINES: ReadonlySet<EngineKind> = new Set<EngineKind>([
  "postgres",
  "sqlserver",
  "mysql",
  "clickhouse",
  "cassandra",
  "qdrant",
  "opensearch",
  "sqlite",
]);

/** The renderer an engine's console answers are shown with. */
export function outputKind(engine: EngineKind): OutputKind {
  if (SQL_ENGINES.has(engine)) return "sql";
  return engine === "mongodb" ? "mongodb" : "redis";
}

// These engines' consoles only ever read, whatever the connection says.
const ALWAYS_READ_ONLY: ReadonlySet<EngineKind> = new Set<EngineKind>([
  "mongodb",
  "clickhouse",
  "cassandra",
  "qdrant",
  "opensearch",
  "sqlserver",
]);

export type ConsoleMode = "safe" | "production" | "changes";

/** Safe Mode when the connection or the engine is read-only; else whether changes reach production. */
export function consoleMode(config: Pick<ConnectionConfig, "engine" | "environment" | "read_only">): ConsoleMode {
  if (config.read_only || ALWAYS_READ_ONLY.has(config.engine)) return "safe";
  return config.environment === "production" && config.engine !== "sqlserver" ? "production" : "changes";
}

/** The label of the button that stops a run; null where a run cannot be stopped. */
export function cancelLabel(engine: EngineKind): string | null {
  if (engine === "cassandra" || engine === "qdrant" || engine === "opensearch") return "Stop waiting";
  return outputKind(engine) === "redis" ? null : "Cancel";
}

const FIXED_HINTS: Partial<Record<EngineKind, string>> = {
  sqlserver:
    "Read-only T-SQL: one SELECT/CTE. Up to 1,000 rows, 128 columns and 8 MiB; LOB values may be truncated at 64 KiB. A 10-second request deadline sends TDS Attention, with up to 2 seconds for acknowledgement. Use read-only database grants and separate analytics capacity for production.",
  opensearch:
    "Read-only search JSON. Up to 1,000 documents / 8 MiB. Server timeout 5s, cancellation interval 8s, client deadline 10s. No scripts, aggregations or inference. See Access & limits for account privileges.",
  qdrant:
    "Read-only JSON: query, scroll, count or retrieve. Up to 1,000 points / 8 MiB. Scores use the collection distance metric. Stop waiting does not guarantee server cancellation.",
  cassandra:
    "Read-only CQL: one SELECT, up to 1,000 rows / 8 MiB. Stops waiting after 10 seconds; the server may finish executing the query. User-defined functions are unavailable.",
  clickhouse:
    "Read-only SQL: one query, up to 1,000 rows. Writes, external sources and SETTINGS are unavailable; server execution is limited to 10 seconds.",
  mongodb:
    "Read-only JSON: find, aggregate, count or explain. Up to 1,000 documents / 8 MiB; server execution is limited to 10 seconds.",
};

const MODE_HINTS: Partial<Record<EngineKind, { safe: string; changes: string }>> = {
  sqlite: {
    safe: "Safe Mode: the file is opened read-only, so statements that write are refused.",
    changes: "Statements run and commit like in the sqlite3 shell. A transaction still open at the end of a run is rolled back.",
  },
  mysql: {
    safe: "Safe Mode: one read statement in a read-only transaction, rolled back after each run.",
    changes: "Statements commit normally. Transactions must finish in one run; open transactions are rolled back.",
  },
  postgres: {
    safe: "Safe Mode: one statement per run, in a read-only transaction that is always rolled back.",
    changes: "Statements run and commit like in psql. Several statements separated by ; run in order.",
  },
  redis: {
    safe: "Safe Mode: only read commands run; KEYS, writes and admin commands are refused.",
    changes: "One command per line, quoted like redis-cli.",
  },
};

/** The console hint of an engine; readOnly is the connection's Safe Mode switch. */
export function consoleHint(engine: EngineKind, readOnly: boolean): string {
  const fixed = FIXED_HINTS[engine];
  if (fixed !== undefined) return fixed;
  const byMode = MODE_HINTS[engine] ?? MODE_HINTS.redis;
  return byMode === undefined ? "" : readOnly ? byMode.safe : byMode.changes;
}

const SQL_PLACEHOLDER = "SELECT * FROM orders ORDER BY created_at DESC LIMIT 20;";

/** The editor's placeholder and accessible label for an engine. */
export function editorText(config: Pick<ConnectionConfig, "engine" | "database">): { placeholder: string; label: string } {
  switch (config.engine) {
    case "sqlserver":
      return { placeholder: "SELECT TOP (20) name FROM sys.tables ORDER BY name;", label: "SQL" };
    case "opensearch": {
      const index = config.database !== undefined && config.database !== null && config.database !== "" ? config.database : "merchant-events";
      const query = { index, query: { term: { country: "JP" } }, size: 20 };
      return { placeholder: JSON.stringify(query, null, 2), label: "OpenSearch JSON query" };
    }
    case "qdrant": {
      const command = {
        collection: "merchant_profiles",
        operation: "query",
        query: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8],
        limit: 10,
      };
      return { placeholder: JSON.stringify(command), label: "Qdrant JSON command" };
    }
    case "cassandra":
      return { placeholder: "SELECT * FROM merchants LIMIT 20;", label: "CQL" };
    case "mongodb":
      return {
        placeholder: JSON.stringify({ find: "merchants", filter: { status: "active" }, limit: 20 }),
        label: "MongoDB JSON command",
      };
    case "clickhouse":
      return {
        placeholder: "SELECT country, count() AS payments FROM payment_events GROUP BY country;",
        label: "SQL",
      };
    case "postgres":
    case "mysql":
    case "sqlite":
      return { placeholder: SQL_PLACEHOLDER, label: "SQL" };
    case "redis":
    case "vector":
      return {
        placeholder: ["GET session:1", "HGETALL user:42", "SCAN 0 MATCH cache:* COUNT 100"].join("\n"),
        label: "Redis commands",
      };
  }
}
