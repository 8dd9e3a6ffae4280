import { describe, expect, it } from "vitest";
import type { ConnectionConfig, EngineKind, Environment, JsonValue, SessionInfo } from "../backend/types";
import {
  bigInteger,
  compactNumber,
  dashboardFigures,
  headerLine,
  keyFigures,
  mergeFindings,
  showsSafeMode,
  sortCards,
  THROUGHPUT,
  type OverviewEntry,
} from "./dashboard";

function connection(id: string, environment: Environment, engine: EngineKind = "postgres", read_only = false): ConnectionConfig {
  return { id, name: id, engine, environment, host: "localhost", port: 5432, read_only };
}

const session = (id: string): SessionInfo => ({
  connection_id: id,
  server: { engine: "postgres", flavor: "PostgreSQL", version: "15.4" },
  views: [],
  read_only: false,
});

const insight = (severity: string, title: string): JsonValue => ({
  rule: title,
  severity,
  title,
  detail: `${title} detail`,
  evidence: [],
  view: null,
});

describe("sortCards", () => {
  it("orders by environment, production first, then by name", () => {
    const list = [
      connection("b-local", "local"),
      connection("zeta", "production"),
      connection("alpha", "production"),
      connection("stage", "staging"),
      connection("a-local", "local"),
    ];
    expect(sortCards(list).map((config) => config.id)).toEqual(["alpha", "zeta", "stage", "a-local", "b-local"]);
  });
});

describe("mergeFindings", () => {
  it("puts every critical first, production before staging, then warnings; skips servers not connected", () => {
    const prod = connection("prod", "production");
    const stage = connection("stage", "staging");
    const dev = connection("dev", "development");
    const overviews: Record<string, OverviewEntry> = {
      prod: { overview: { insights: [insight("warning", "prod warning"), insight("critical", "prod critical")] } },
      stage: { overview: { insights: [insight("info", "stage info"), insight("critical", "stage critical")] } },
      dev: { overview: { insights: [insight("critical", "dev critical, not connected")] } },
    };
    const findings = mergeFindings([prod, stage, dev], { prod: session("prod"), stage: session("stage") }, overviews);
    expect(findings.map((finding) => finding.insight.title)).toEqual([
      "prod critical",
      "stage critical",
      "prod warning",
      "stage info",
    ]);
  });
});

describe("headline", () => {
  it.each<[number, number, string]>([
    [1, 0, "1 connection · 0 connected"],
    [3, 2, "3 connections · 2 connected"],
    [0, 0, "0 connections · 0 connected"],
  ])("%d connections, %d connected", (total, connected, line) => {
    expect(headerLine(total, connected)).toBe(line);
  });

  it("counts connected servers, findings and production servers in Safe Mode", () => {
    const list = [connection("p1", "production", "postgres", true), connection("p2", "production"), connection("l", "local")];
    const findings = mergeFindings(list, { p1: session("p1") }, {
      p1: { overview: { insights: [insight("critical", "a"), insight("info", "b"), insight("info", "c")] } },
    });
    expect(dashboardFigures(list, { p1: session("p1") }, findings)).toEqual([
      { label: "Connected", value: "1", unit: " / 3", line: "2 not connected" },
      { label: "Critical", value: "1", line: "findings to act on now", tone: "critical" },
      { label: "Warnings", value: "0", line: "2 more for information", tone: undefined },
      { label: "Production", value: "2", line: "1 in Safe Mode" },
    ]);
    expect(dashboardFigures([connection("l", "local")], { l: session("l") }, []).map((figure) => figure.line)).toEqual([
      "all connected",
      "findings to act on now",
      "0 more for information",
      "no production servers",
    ]);
  });
});

describe("showsSafeMode", () => {
  it.each<[EngineKind, boolean, boolean]>([
    ["qdrant", false, true],
    ["sqlserver", false, true],
    ["postgres", true, true],
    ["postgres", false, false],
    ["vector", true, false],
  ])("%s with read_only %s → %s", (engine, readOnly, shown) => {
    expect(showsSafeMode(connection("x", "production", engine, readOnly))).toBe(shown);
  });
});

describe("formats", () => {
  it.each<[number | undefined, string]>([
    [undefined, "—"],
    [1234.6, "1,235"],
    [100, "100"],
    [42.4, "42"],
    [7.25, "7.3"],
    [0, "0.0"],
  ])("compactNumber(%j) = %s", (value, text) => {
    expect(compactNumber(value)).toBe(text);
  });

  it.each<[JsonValue | undefined, string]>([
    ["123456789012345678901234567890", "123,456,789,012,345,678,901,234,567,890"],
    [1500000, "1,500,000"],
    ["12.5", "—"],
    [null, "—"],
    [undefined, "—"],
  ])("bigInteger(%j) = %s", (value, text) => {
    expect(bigInteger(value)).toBe(text);
  });

  it("shows a SQLite file size as number and unit apart, and a missing one without a unit", () => {
    expect(THROUGHPUT.sqlite.show(69611520)).toEqual({ value: "66.4", unit: "MB" });
    expect(THROUGHPUT.sqlite.show(undefined)).toEqual({ value: "—" });
    expect(THROUGHPUT.postgres.show(12.34)).toEqual({ value: "12", unit: "/s" });
  });
});

describe("keyFigures", () => {
  const shown = (engine: EngineKind, overview: JsonValue | undefined) =>
    keyFigures(engine, overview).map(({ label, value, unit, tone }) => [label, value + (unit ?? ""), tone]);

  it.each<[EngineKind, JsonValue | undefined, unknown[]]>([
    [
      "postgres",
      { connections: { total: 80, max: 100, blocked: 2 }, cache_hit_ratio: 0.9912 },
      [
        ["Connections", "80 / 100", "warning"],
        ["Blocked", "2", "critical"],
        ["Cache hits", "99.1%", undefined],
      ],
    ],
    [
      "postgres",
      undefined,
      [
        ["Connections", "— / —", undefined],
        ["Blocked", "—", undefined],
        ["Cache hits", "—", undefined],
      ],
    ],
    [
      "qdrant",
      { collections: 4, collections_partial: true, points: "98765432109876543210", indexed_vectors: 12, catalog_partial: true },
      [
        ["Collections", "4+", undefined],
        ["Points (inspected)", "98,765,432,109,876,543,210", undefined],
        ["Indexed vectors", "12", undefined],
      ],
    ],
    [
      "redis",
      { used_memory_bytes: 2621440, hit_ratio: 0.5, keyspace: [{ keys: 3000, expires: 1 }, { keys: 705, expires: 0 }] },
      [
        ["Memory", "2.5 MB", undefined],
        ["Hit ratio", "50.0%", "warning"],
        ["Keys", "3,705", undefined],
      ],
    ],
    [
      "vector",
      { collections: [{ name: "a" }, { name: "b" }], file_bytes: 1536, deleted: 20, vectors: 100 },
      [
        ["Collections", "2", undefined],
        ["File", "1.5 kB", undefined],
        ["Deleted", "20", "warning"],
      ],
    ],
    [
      "sqlite",
      { tables: 12, freelist_count: 30, page_count: 100, wal_bytes: 0 },
      [
        ["Tables", "12", undefined],
        ["Free pages", "30.0%", "warning"],
        ["WAL", "0 B", undefined],
      ],
    ],
  ])("%s from %j", (engine, overview, figures) => {
    expect(shown(engine, overview)).toEqual(figures);
  });
});
