// The configuration a new connection starts from in the connection editor.

import type { ConnectionConfig, EngineKind } from "../backend/types";

const DEFAULT_PORTS: Readonly<Record<EngineKind, number>> = {
  postgres: 5432,
  mysql: 3306,
  sqlserver: 1433,
  mongodb: 27017,
  clickhouse: 8123,
  cassandra: 9042,
  qdrant: 6333,
  opensearch: 9200,
  redis: 6379,
  vector: 0,
  sqlite: 0,
};

/** Engines whose console and views only ever read. */
export const ALWAYS_READ_ONLY: ReadonlySet<EngineKind> = new Set<EngineKind>([
  "vector",
  "mongodb",
  "clickhouse",
  "cassandra",
  "qdrant",
  "opensearch",
  "sqlserver",
]);

/** The defaults of a new connection of an engine; every new connection starts as PostgreSQL. */
export function newConnectionConfig(engine: EngineKind = "postgres"): ConnectionConfig {
  const isFile = engine === "vector" || engine === "sqlite";
  const username = engine === "postgres" ? "postgres" : engine === "mysql" ? "root" : null;
  return {
    id: "",
    name: "",
    engine,
    environment: "local",
    host: isFile ? "" : "localhost",
    port: DEFAULT_PORTS[engine],
    username: isFile ? null : username,
    database: null,
    tls: engine === "sqlserver" ? "require" : "disable",
    read_only: ALWAYS_READ_ONLY.has(engine),
    ssh: null,
    ...(isFile ? { path: "" } : {}),
  };
}
