// Which captured data set answers a demo connection: its own by id, else its engine's.

import type { EngineKind } from "../backend/types";
import type { DemoDataSet } from "./dataSet";
import { cassandra } from "./data/cassandra";
import clickhouse from "./data/clickhouse.json";
import { mongodb } from "./data/mongodb";
import mysql from "./data/mysql.json";
import { opensearch } from "./data/opensearch";
import postgres from "./data/postgres.json";
import { qdrant } from "./data/qdrant";
import { apiRateLimits, fraudCache, identitySessions } from "./data/redis";
import sqlite from "./data/sqlite.json";
import { sqlserver } from "./data/sqlserver";
import { vector } from "./data/vector";

// The captured reports are plain JSON; their fields are the engines' own.
const captured = (value: unknown) => value as DemoDataSet;

const BY_ID: Readonly<Record<string, DemoDataSet>> = {
  "demo-sqlserver": sqlserver,
  "demo-opensearch": opensearch,
  "demo-qdrant": qdrant,
  "demo-cassandra": cassandra,
  "demo-clickhouse": captured(clickhouse),
  "demo-mongodb": mongodb,
  "demo-shop": captured(postgres),
  "demo-mysql": captured(mysql),
  "demo-dragonfly": fraudCache,
  "demo-vectors": vector,
  "demo-sessions": apiRateLimits,
  "demo-cache": identitySessions,
  "demo-notes": captured(sqlite),
};

const BY_ENGINE: Readonly<Record<EngineKind, DemoDataSet>> = {
  postgres: captured(postgres),
  mysql: captured(mysql),
  sqlserver,
  mongodb,
  clickhouse: captured(clickhouse),
  cassandra,
  qdrant,
  opensearch,
  redis: identitySessions,
  vector,
  sqlite: captured(sqlite),
};

export function demoDataSet(id: string, engine: EngineKind): DemoDataSet | undefined {
  return Object.hasOwn(BY_ID, id) ? BY_ID[id] : Object.hasOwn(BY_ENGINE, engine) ? BY_ENGINE[engine] : undefined;
}
