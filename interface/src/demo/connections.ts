// The fictional payments company the browser demo serves: thirteen saved
// connections, one per captured data set.

import type { ConnectionConfig, EngineKind, Environment } from "../backend/types";

interface DemoEntry {
  id: string;
  name: string;
  engine: EngineKind;
  environment: Environment;
  host: string;
  port: number;
  username: string | null;
  database: string | null;
  group: string;
  order: number;
  path?: string;
  tls?: "require";
  auth_database?: string;
}

const ENTRIES: readonly DemoEntry[] = [
  { id: "demo-sqlserver", name: "treasury-ledger", engine: "sqlserver", environment: "development", host: "localhost", port: 14330, username: "tavolk_monitor", database: "TavolkDemo", tls: "require", group: "Finance operations", order: 120 },
  { id: "demo-opensearch", name: "merchant-search", engine: "opensearch", environment: "development", host: "localhost", port: 9201, username: "tavolk_reader", database: null, group: "Risk & compliance", order: 110 },
  { id: "demo-qdrant", name: "merchant-similarity", engine: "qdrant", environment: "staging", host: "localhost", port: 6334, username: null, database: null, group: "Risk & compliance", order: 100 },
  { id: "demo-cassandra", name: "distributed-ledger", engine: "cassandra", environment: "production", host: "localhost", port: 9043, username: "tavolk", database: "ledger_ops", group: "Payments", order: 90 },
  { id: "demo-clickhouse", name: "payment-analytics", engine: "clickhouse", environment: "production", host: "localhost", port: 8124, username: "tavolk", database: "payment_analytics", group: "Finance operations", order: 80 },
  { id: "demo-mongodb", name: "merchant-registry", engine: "mongodb", environment: "production", host: "localhost", port: 27018, username: "tavolk", database: "merchant_registry", auth_database: "merchant_registry", group: "Risk & compliance", order: 70 },
  { id: "demo-shop", name: "merchant-core", engine: "postgres", environment: "production", host: "localhost", port: 54320, username: "tavolk", database: "shop", group: "Payments", order: 0 },
  { id: "demo-mysql", name: "settlements-ledger", engine: "mysql", environment: "production", host: "localhost", port: 33066, username: "tavolk", database: "settlements_demo", group: "Payments", order: 10 },
  { id: "demo-dragonfly", name: "fraud-cache-eu", engine: "redis", environment: "production", host: "localhost", port: 63792, username: null, database: null, group: "Risk & compliance", order: 20 },
  { id: "demo-vectors", name: "risk-intelligence", engine: "vector", environment: "staging", host: "", port: 0, path: "~/data/risk-intelligence.tvec", username: null, database: null, group: "Risk & compliance", order: 30 },
  { id: "demo-sessions", name: "api-rate-limits", engine: "redis", environment: "staging", host: "localhost", port: 63791, username: null, database: null, group: "Platform", order: 40 },
  { id: "demo-cache", name: "identity-sessions", engine: "redis", environment: "development", host: "localhost", port: 63790, username: null, database: null, group: "Platform", order: 50 },
  { id: "demo-notes", name: "reconciliation", engine: "sqlite", environment: "local", host: "", port: 0, path: "~/data/reconciliation.db", username: null, database: null, group: "Finance operations", order: 60 },
];

/** A fresh copy of the demo's connections, in their listed order. */
export function demoConnections(): ConnectionConfig[] {
  return ENTRIES.map(({ tls, path, auth_database: authDatabase, ...entry }) => ({
    ...entry,
    tls: tls ?? "disable",
    read_only: true,
    ssh: null,
    path: path ?? null,
    ...(authDatabase === undefined ? {} : { auth_database: authDatabase }),
  }));
}
