import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConnectionConfig, JsonValue, QueryLibrary, SessionInfo, SshConfig } from "../backend/types";
import { errorMessage, hostKeyOf } from "../backend/errors";
import { MemoryStorage } from "../testing/MemoryStorage";
import { DemoBackend, GROUPS_KEY, QUERIES_KEY, keyPattern } from "./DemoBackend";

const NOW = 1_797_000_123_456;

function demo(storage = new MemoryStorage()) {
  const downloads: { fileName: string; text: string; type: string }[] = [];
  let ids = 0;
  const backend = new DemoBackend({
    storage,
    now: () => NOW,
    delayMs: 0,
    download: (fileName, text, type) => downloads.push({ fileName, text, type }),
    randomId: () => `id-${++ids}`,
  });
  return { backend, storage, downloads, call: <T = unknown>(name: string, args: Record<string, unknown> = {}) => backend.call(name, args) as Promise<T> };
}

const failureOf = (promise: Promise<unknown>) => promise.then(() => undefined, (failure: unknown) => failure);

const newConfig = (fields: Partial<ConnectionConfig>): ConnectionConfig => ({
  id: "",
  name: "new",
  engine: "postgres",
  environment: "development",
  host: "db.internal",
  port: 5432,
  read_only: false,
  ssh: null,
  ...fields,
});

afterEach(() => {
  vi.useRealTimers();
});

describe("DemoBackend commands", () => {
  it("answers only after 120 milliseconds", async () => {
    vi.useFakeTimers();
    const backend = new DemoBackend();
    let settled = false;
    void backend.call("list_connections").then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(119);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
  });

  it("fails an unknown command with a plain text", async () => {
    expect(await failureOf(demo().call("frobnicate"))).toBe("unknown command frobnicate");
  });

  it("serves thirteen read-only demo connections, each connecting to its own data set", async () => {
    const { call } = demo();
    const connections = await call<ConnectionConfig[]>("list_connections");
    expect(connections).toHaveLength(13);
    expect(connections.every((config) => config.read_only && config.ssh === null && config.id.startsWith("demo-"))).toBe(true);
    expect(connections.find((config) => config.id === "demo-sqlserver")?.tls).toBe("require");
    expect(connections.find((config) => config.id === "demo-mongodb")?.auth_database).toBe("merchant_registry");
    for (const config of connections) {
      const session = await call<SessionInfo>("connect", { id: config.id });
      expect(session.server.engine, config.id).toBe(config.engine);
      expect(session.read_only).toBe(true);
      for (const view of session.views.filter((each) => each.id !== "console")) {
        await expect(call("load_view", { id: config.id, view: view.id, params: null }), `${config.id} ${view.id}`).resolves.toBeTypeOf("object");
      }
    }
  });

  it("gives a new connection a demo- id and connects it with its engine's data set", async () => {
    const { call } = demo();
    const saved = await call<ConnectionConfig>("save_connection", { config: newConfig({ engine: "mysql" }), password: "secret", sshSecret: null });
    expect(saved.id).toBe(`demo-${NOW}`);
    expect((await call<ConnectionConfig[]>("list_connections")).at(-1)).toEqual(saved);
    const session = await call<SessionInfo>("connect", { id: saved.id });
    expect(session).toMatchObject({ connection_id: saved.id, server: { engine: "mysql" }, read_only: false });
    expect(session.views.map((view) => view.id)).toContain("innodb");
    await call("delete_connection", { id: saved.id });
    expect(await failureOf(call("connect", { id: saved.id }))).toBe("connection not found");
  });

  it("refuses a host named down", async () => {
    const { call } = demo();
    const config = newConfig({ host: "down" });
    expect(await failureOf(call("test_connection", { config }))).toBe("connection refused (os error 61)");
    const saved = await call<ConnectionConfig>("save_connection", { config });
    expect(await failureOf(call("connect", { id: saved.id }))).toBe("connection refused (os error 61)");
  });

  it("asks to trust the SSH server's key once, then connects", async () => {
    const { call } = demo();
    const ssh: SshConfig = { host: "bastion.example", port: 2222, username: "ops", auth: { method: "agent" } };
    const saved = await call<ConnectionConfig>("save_connection", { config: newConfig({ ssh }) });
    const failure = await failureOf(call("connect", { id: saved.id }));
    const key = hostKeyOf(failure);
    expect(key).toMatchObject({ host: "bastion.example", port: 2222, algorithm: "ssh-ed25519" });
    expect(key?.fingerprint).toMatch(/^SHA256:[A-Za-z0-9+/]{43}$/);
    expect(key?.key).toMatch(/^ssh-ed25519 AAAAC3NzaC1lZDI1NTE5[A-Za-z0-9+/]+=*$/);
    expect(errorMessage(failure)).toBe(`bastion.example:2222 is not a known SSH host yet. Its ssh-ed25519 key fingerprint is ${key?.fingerprint ?? ""}.`);
    await call("trust_host_key", { key });
    await expect(call("connect", { id: saved.id })).resolves.toMatchObject({ connection_id: saved.id });
  });
});

describe("DemoBackend views", () => {
  const keysOf = (report: unknown) => ((report as { keys: { key: string }[] }).keys).map((entry) => entry.key);
  type Page = { keys: { key: string }[]; pattern: string; cursor: string };
  /** Every page of the Keys view for the parameters, as the view's Load more asks for them. */
  const scan = async (call: ReturnType<typeof demo>["call"], params: Record<string, unknown>): Promise<Page[]> => {
    const pages: Page[] = [];
    let cursor = "0";
    do {
      const page = await call<Page>("load_view", { id: "demo-cache", view: "keys", params: { ...params, cursor, count: 200 } });
      pages.push(page);
      cursor = page.cursor;
    } while (cursor !== "0" && pages.length < 100);
    return pages;
  };

  it.each([
    ["session:*", (key: string) => key.startsWith("session:")],
    ["  ", () => true],
    ["risk:score?", (key: string) => key === "risk:scores"],
    ["session", () => false],
  ])("keeps the keys matching %j as a whole", async (pattern, expected) => {
    const { call } = demo();
    const all = (await scan(call, {})).flatMap(keysOf);
    const pages = await scan(call, { pattern });
    expect(pages.flatMap(keysOf)).toEqual(all.filter(expected));
    expect(pages.map((page) => page.pattern)).toEqual(pages.map(() => (pattern.trim() === "" ? "*" : pattern.trim())));
  });

  it("pages the cache's whole keyspace 200 keys at a time, as many as its overview and DBSIZE count", async () => {
    const { call } = demo();
    const pages = await scan(call, {});
    expect(pages.map((page) => page.keys.length)).toEqual([...Array.from({ length: 18 }, () => 200), 105]);
    expect(pages.map((page) => page.cursor).slice(0, 3)).toEqual(["200", "400", "600"]);
    expect(pages.at(-1)?.cursor).toBe("0");
    const keys = pages.flatMap(keysOf);
    expect(new Set(keys).size).toBe(keys.length);
    const overview = await call<{ keyspace: { keys: number }[] }>("load_view", { id: "demo-cache", view: "overview", params: {} });
    expect(overview.keyspace.map((row) => row.keys)).toEqual([keys.length]);
    const dbsize = await call<{ results: { reply: unknown }[] }>("run_console", { id: "demo-cache", input: "DBSIZE" });
    expect(dbsize.results[0]?.reply).toEqual({ type: "integer", value: keys.length });
  });

  it.each([
    [undefined, 2000, false],
    [10000, 3705, true],
    [50, 100, false],
  ])("samples the keyspace for the memory view at the sample size %j: %i keys measured, complete %j", async (sample, scanned, complete) => {
    const { call } = demo();
    const memory = await call<{ keys: number; sample: { scanned: number; complete: boolean } }>("load_view", {
      id: "demo-cache",
      view: "memory",
      params: sample === undefined ? {} : { sample },
    });
    expect([memory.keys, memory.sample.scanned, memory.sample.complete]).toEqual([3705, scanned, complete]);
  });

  // Each of these is a regular expression metacharacter, or one the u flag refuses escaped.
  it.each([".", "*", "+", "?", "^", "$", "{", "}", "(", ")", "|", "[", "]", "\\", "/", "-", ",", ":", "=", "!", "<", ">", "#", "&", "~", "'", '"', " "])(
    "reads %j literally among the wildcards",
    (character) => {
      const wildcard = character === "*" || character === "?";
      const matcher = keyPattern(`rate:${character}2*`);
      expect(matcher.test(`rate:${character}2`)).toBe(true);
      expect(matcher.test(`rate:${character}201-x`)).toBe(true);
      // A wildcard matches another character there; every other character only itself.
      expect(matcher.test("rate:x2")).toBe(wildcard);
      expect(keyPattern(`${character}?`).test(`${character}1`)).toBe(true);
      expect(keyPattern(character).test(`${character}${character}`)).toBe(character === "*");
    },
  );

  it("finds the demo's own keys with a dash in the pattern", async () => {
    const { call } = demo();
    const report = await call<{ keys: { key: string }[] }>("load_view", { id: "demo-cache", view: "keys", params: { pattern: "rate:merchant-2*" } });
    expect(report.keys.length).toBeGreaterThan(0);
    expect(report.keys.every(({ key }) => key.startsWith("rate:merchant-2"))).toBe(true);
  });

  it("orders PostgreSQL statements by the chosen measure, largest first", async () => {
    const { call } = demo();
    const report = await call<{ sort: string; statements: { calls: number }[] }>("load_view", { id: "demo-shop", view: "queries", params: { sort: "calls" } });
    expect(report.sort).toBe("calls");
    const calls = report.statements.map((statement) => statement.calls);
    expect(calls).toEqual(calls.toSorted((a, b) => b - a));
  });

  it("answers collection and index views from their maps, with the captured defaults", async () => {
    const { call } = demo();
    await expect(call("load_view", { id: "demo-mongodb", view: "documents", params: null })).resolves.toMatchObject({ truncated: false });
    expect(await failureOf(call("load_view", { id: "demo-mongodb", view: "indexes", params: { collection: "nope" } }))).toBe("This collection has no captured demo results.");
    await expect(call("load_view", { id: "demo-qdrant", view: "points", params: {} })).resolves.toMatchObject({ next_page_offset: null });
    expect(await failureOf(call("load_view", { id: "demo-qdrant", view: "vectors", params: { collection: "nope" } }))).toBe("No captured results for this collection.");
    await expect(call("load_view", { id: "demo-opensearch", view: "documents", params: {} })).resolves.toMatchObject({ has_more: false });
    expect(await failureOf(call("load_view", { id: "demo-opensearch", view: "shards", params: { index: "nope" } }))).toBe(
      "No captured results for this index. Use the desktop app for live data.",
    );
    const recall = await call<{ points: unknown[] }>("load_view", { id: "demo-vectors", view: "recall", params: { collection: "merchant_descriptors" } });
    expect(recall).not.toEqual(await call("load_view", { id: "demo-vectors", view: "recall", params: { collection: "fraud_patterns" } }));
    expect(await failureOf(call("load_view", { id: "nowhere", view: "overview" }))).toBe("connection not found");
  });
});

describe("DemoBackend console", () => {
  const library = (storage: MemoryStorage) => JSON.parse(storage.getItem(QUERIES_KEY) ?? "null") as QueryLibrary;

  it("replays SQL reads from the captured tables and records them first in the history", async () => {
    const { call, storage } = demo();
    const output = await call<{ statements: { columns: string[]; rows: unknown[][]; row_count: number }[]; read_only: boolean }>("run_console", { id: "demo-shop", input: "  select * from payments" });
    expect(output.statements[0]?.columns).toEqual(["table", "rows", "bytes", "primary_key"]);
    expect(output.statements[0]?.rows).toContainEqual(["payments", "60000", expect.any(String), "t"]);
    expect(output.read_only).toBe(true);
    const rejected = await call<{ error: { message: string } }>("run_console", { id: "demo-shop", input: "DELETE FROM payments" });
    expect(rejected.error.message).toBe("The demo answers SELECT statements only.");
    const [latest, first] = library(storage).history;
    expect(latest).toMatchObject({ connection_id: "demo-shop", engine: "postgres", input: "DELETE FROM payments", success: false, rows: 0, error: "The demo answers SELECT statements only.", started_at: NOW, duration_ms: 0.7 });
    expect(first).toMatchObject({ success: true, rows: output.statements[0]?.row_count, error: null });
  });

  it.each<[string, string, string]>([
    ["demo-sqlserver", "SELECT 1", "This browser demo replays the captured SQL Server query. Run the desktop app to execute another query."],
    ["demo-opensearch", '{"query": {"script": {}}}', "This browser demo only previews captured search results."],
    ["demo-qdrant", '{"operation": "scroll"}', "This demo shows captured query results. Run the desktop app for live requests."],
    ["demo-cassandra", "INSERT INTO t", "This demo shows captured SELECT results. Run the desktop app for live CQL queries."],
    ["demo-clickhouse", "DROP TABLE x", "The browser demo previews read queries only."],
    ["demo-mongodb", '{"aggregate": "merchants"}', "The browser demo previews captured find results only. Use the desktop app for live queries."],
    ["demo-mongodb", '{"find": "ghosts"}', "This collection has no captured demo results."],
  ])("refuses %s input %j without a history entry", async (id, input, refusal) => {
    const { call, storage } = demo();
    expect(await failureOf(call("run_console", { id, input }))).toBe(refusal);
    expect(storage.getItem(QUERIES_KEY)).toBeNull();
  });

  it("replays the captured SQL Server query without its final semicolon, and other engines' accepted inputs", async () => {
    const { call } = demo();
    const sqlserver = await call<{ statements: unknown[] }>("run_console", { id: "demo-sqlserver", input: "\nSELECT TOP (5) currency, SUM(amount_minor) AS position_minor, COUNT(*) AS transfers\nFROM treasury.bank_transfers\nWHERE value_date = CAST(SYSUTCDATETIME() AS date)\nGROUP BY currency\nORDER BY position_minor DESC  " });
    expect(sqlserver.statements).toHaveLength(1);
    await expect(call("run_console", { id: "demo-clickhouse", input: "  WITH x AS (SELECT 1) SELECT * FROM x" })).resolves.toMatchObject({ error: null });
    await expect(call("run_console", { id: "demo-qdrant", input: '{"operation": "query", "collection": "merchant_profiles"}' })).resolves.toMatchObject({ error: null });
    const mongo = await call<{ documents: unknown[]; truncated: boolean }>("run_console", { id: "demo-mongodb", input: '{"find": "merchants", "limit": 500}' });
    expect([mongo.documents.length, mongo.truncated]).toEqual([50, false]);
    const few = await call<{ documents: unknown[]; truncated: boolean }>("run_console", { id: "demo-mongodb", input: '{"find": "merchants"}' });
    expect([few.documents.length, few.truncated]).toEqual([20, true]);
  });

  it("answers Redis commands line by line, refusing KEYS and writes on a read-only connection", async () => {
    const { call } = demo();
    const output = await call<{ results: { command: string; reply: JsonValue; duration_ms: number }[]; read_only: boolean }>("run_console", {
      id: "demo-cache",
      input: "ping\n\n  GET session:1  \nDBSIZE\nkeys *\nDEL a\nHGETALL h",
    });
    expect(output.read_only).toBe(true);
    expect(output.results.map((result) => [result.command, result.reply])).toEqual([
      ["ping", { type: "status", value: "PONG" }],
      ["GET session:1", { type: "string", value: "token-1", binary: false, bytes: 7 }],
      ["DBSIZE", { type: "integer", value: 3705 }],
      ["keys *", { type: "refused", value: "KEYS blocks the server while it walks every key. Use SCAN instead; the Keys view does." }],
      ["DEL a", { type: "refused", value: "DEL can change data or the server. Safe Mode runs read commands only." }],
      ["HGETALL h", { type: "nil" }],
    ]);
    expect(output.results.every((result) => result.duration_ms === 0.4)).toBe(true);
  });

  it("imports at most the first 50 inputs, the first one ending at the front, skipping known ones", async () => {
    const { call } = demo();
    await call("run_console", { id: "demo-shop", input: "input 3" }).catch(() => undefined);
    const inputs = Array.from({ length: 60 }, (_, i) => `input ${i}`);
    await call("import_query_history", { id: "demo-shop", inputs });
    const { history } = await call<QueryLibrary>("query_library");
    expect(history).toHaveLength(50);
    expect(history[0]).toMatchObject({ input: "input 0", connection_id: "demo-shop", engine: "postgres", started_at: 0, duration_ms: 0, success: true, rows: 0, error: null });
    expect(history.map((entry) => entry.input).filter((input) => input === "input 3")).toHaveLength(1);
    expect(history.some((entry) => entry.input === "input 50")).toBe(false);
  });

  it("keeps the newest 500 history entries and clears one connection's", async () => {
    const { call } = demo();
    for (let i = 0; i < 501; i += 1) await call("run_console", { id: "demo-cache", input: `PING ${i}` });
    await call("run_console", { id: "demo-shop", input: "SELECT 1" });
    let { history } = await call<QueryLibrary>("query_library");
    expect(history).toHaveLength(500);
    expect(history[0]?.input).toBe("SELECT 1");
    await call("clear_query_history", { id: "demo-cache" });
    ({ history } = await call<QueryLibrary>("query_library"));
    expect(history.map((entry) => entry.connection_id)).toEqual(["demo-shop"]);
  });
});

describe("DemoBackend browser storage", () => {
  it("starts with an empty library when the stored one is unreadable, and stores saved queries", async () => {
    const storage = new MemoryStorage({ [QUERIES_KEY]: "{not json" });
    const { call } = demo(storage);
    expect(await call("query_library")).toEqual({ history: [], saved: [] });
    const saved = await call<{ id: string }>("save_query", { query: { id: "", name: "Top merchants", input: "SELECT 1", engine: "postgres", connection_id: null } });
    expect(saved.id).toBe("id-1");
    expect(JSON.parse(storage.getItem(QUERIES_KEY) ?? "{}")).toMatchObject({ saved: [{ id: "id-1", name: "Top merchants" }] });
    await call("delete_query", { id: "id-1" });
    expect(await call("query_library")).toEqual({ history: [], saved: [] });
  });

  it("applies stored organize entries at load and ignores unreadable ones", async () => {
    const storage = new MemoryStorage();
    await demo(storage).call("organize_connections", { entries: [{ id: "demo-notes", group: "Archive", order: 5 }] });
    expect(JSON.parse(storage.getItem(GROUPS_KEY) ?? "[]")).toEqual([{ id: "demo-notes", group: "Archive", order: 5 }]);
    const reloaded = await demo(storage).call<ConnectionConfig[]>("list_connections");
    expect(reloaded.find((config) => config.id === "demo-notes")).toMatchObject({ group: "Archive", order: 5 });
    const broken = await demo(new MemoryStorage({ [GROUPS_KEY]: "[[" })).call<ConnectionConfig[]>("list_connections");
    expect(broken.find((config) => config.id === "demo-notes")).toMatchObject({ group: "Finance operations", order: 60 });
  });
});

describe("DemoBackend exports", () => {
  it("downloads CSV and JSON files and answers their names", async () => {
    const { call, downloads } = demo();
    expect(await call("export_results", { format: "csv", columns: ["a", "b"], rows: [["1", null]] })).toBe("tavolk-results.csv");
    expect(await call("export_results", { format: "json", columns: ["a"], rows: [["1"]] })).toBe("tavolk-results.json");
    expect(await call("export_json", { value: { x: [1] } })).toBe("tavolk-results.json");
    expect(downloads).toEqual([
      { fileName: "tavolk-results.csv", text: '"a","b"\r\n"1",""\r\n', type: "text/csv;charset=utf-8" },
      { fileName: "tavolk-results.json", text: '{\n  "columns": [\n    "a"\n  ],\n  "rows": [\n    [\n      "1"\n    ]\n  ]\n}', type: "application/json" },
      { fileName: "tavolk-results.json", text: '{\n  "x": [\n    1\n  ]\n}', type: "application/json" },
    ]);
  });
});
