import { describe, expect, it } from "vitest";
import type { EngineKind, Environment } from "../backend/types";
import { cancelLabel, consoleHint, consoleMode, editorText, outputKind } from "./engineConsole";

describe("per-engine console", () => {
  it.each<[EngineKind, string, string | null]>([
    ["postgres", "sql", "Cancel"],
    ["sqlite", "sql", "Cancel"],
    ["sqlserver", "sql", "Cancel"],
    ["cassandra", "sql", "Stop waiting"],
    ["qdrant", "sql", "Stop waiting"],
    ["opensearch", "sql", "Stop waiting"],
    ["mongodb", "mongodb", "Cancel"],
    ["redis", "redis", null],
  ])("%s answers in the %s shape and stops with %j", (engine, kind, label) => {
    expect(outputKind(engine)).toBe(kind);
    expect(cancelLabel(engine)).toBe(label);
  });

  it.each<[EngineKind, Environment, boolean, string]>([
    ["postgres", "production", true, "safe"],
    ["postgres", "production", false, "production"],
    ["postgres", "staging", false, "changes"],
    ["mongodb", "local", false, "safe"],
    ["clickhouse", "production", false, "safe"],
    ["sqlserver", "production", false, "safe"],
    ["redis", "production", false, "production"],
  ])("%s in %s with read_only %s is in mode %s", (engine, environment, read_only, mode) => {
    expect(consoleMode({ engine, environment, read_only })).toBe(mode);
  });

  it.each<[EngineKind, boolean, string]>([
    ["postgres", false, "Statements run and commit like in psql. Several statements separated by ; run in order."],
    ["postgres", true, "Safe Mode: one statement per run, in a read-only transaction that is always rolled back."],
    ["sqlite", true, "Safe Mode: the file is opened read-only, so statements that write are refused."],
    ["redis", false, "One command per line, quoted like redis-cli."],
    ["redis", true, "Safe Mode: only read commands run; KEYS, writes and admin commands are refused."],
    ["mysql", false, "Statements commit normally. Transactions must finish in one run; open transactions are rolled back."],
  ])("%s with Safe Mode %s hints %j", (engine, readOnly, hint) => {
    expect(consoleHint(engine, readOnly)).toBe(hint);
  });

  it("gives the read-only engines one hint whatever the switch", () => {
    expect(consoleHint("mongodb", false)).toBe(consoleHint("mongodb", true));
    expect(consoleHint("cassandra", false)).toMatch(/^Read-only CQL: one SELECT/);
  });

  it.each<[EngineKind, string | null, string, string]>([
    ["postgres", null, "SELECT * FROM orders ORDER BY created_at DESC LIMIT 20;", "SQL"],
    ["sqlserver", null, "SELECT TOP (20) name FROM sys.tables ORDER BY name;", "SQL"],
    ["cassandra", null, "SELECT * FROM merchants LIMIT 20;", "CQL"],
    ["redis", null, "GET session:1\nHGETALL user:42\nSCAN 0 MATCH cache:* COUNT 100", "Redis commands"],
    [
      "mongodb",
      null,
      '{"find":"merchants","filter":{"status":"active"},"limit":20}',
      "MongoDB JSON command",
    ],
    [
      "qdrant",
      null,
      '{"collection":"merchant_profiles","operation":"query","query":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8],"limit":10}',
      "Qdrant JSON command",
    ],
    [
      "opensearch",
      "payments",
      '{\n  "index": "payments",\n  "query": {\n    "term": {\n      "country": "JP"\n    }\n  },\n  "size": 20\n}',
      "OpenSearch JSON query",
    ],
  ])("%s (database %j) shows its placeholder and label", (engine, database, placeholder, label) => {
    expect(editorText({ engine, database })).toEqual({ placeholder, label });
  });

  it("falls back to the sample index when OpenSearch has no database", () => {
    expect(editorText({ engine: "opensearch", database: "" }).placeholder).toContain('"index": "merchant-events"');
  });
});
