// The browser demo's captured reports against the real engines: each demo
// payload must have the shape of the report the engine gives through the test
// host (field names and value types, recursively), so the two cannot drift.
// Real servers: PostgreSQL, MariaDB, Redis and ClickHouse of scripts/services,
// and a SQLite file; the fake servers of testing/ for SQL Server, MongoDB,
// Cassandra, Qdrant and OpenSearch; and a vector store file written by
// testing/vector. The files the demo's exports download are the desktop app's
// for the same rows.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DemoBackend } from "../src/demo/DemoBackend";
import type { EngineKind } from "../src/backend/types";
import { sqlserver } from "../src/demo/data/sqlserver";
import type { Payloads } from "../src/demo/dataSet";
import { demoDataSet } from "../src/demo/dataSets";
import { demoConnections } from "../src/demo/connections";
import { csvText, jsonText } from "../src/demo/exportFile";
import type { JsonValue, Series } from "../src/backend/types";
import { formatBytes, formatNumber } from "../src/format/format";
import { THROUGHPUT, field, keyFigures } from "../src/model/dashboard";
import { fakePath, startFake } from "./fakes";
import { TestHost, testHostMissing } from "./harness";
import { postgres, psql, psqlInBackground, sqlite3, until } from "./services";
import { shapeDifferences, type Json } from "./shapes";

const env = process.env;
/** scripts/test starts every service and sources their addresses; a server missing then is a failure. */
const underServices = env["TAVOLK_PG_HOST"] !== undefined;
const DATABASE = "tavolk_demo_contract";

const mariadb =
  env["TAVOLK_MARIADB_HOST"] !== undefined && env["TAVOLK_MARIADB_PORT"] !== undefined
    ? { host: env["TAVOLK_MARIADB_HOST"], port: Number(env["TAVOLK_MARIADB_PORT"]), user: env["TAVOLK_MARIADB_ADMIN_USER"] ?? "", password: env["TAVOLK_MARIADB_ADMIN_PASSWORD"] ?? "" }
    : undefined;
const redis =
  env["TAVOLK_REDIS_HOST"] !== undefined && env["TAVOLK_REDIS_PORT"] !== undefined
    ? { host: env["TAVOLK_REDIS_HOST"], port: Number(env["TAVOLK_REDIS_PORT"]), password: env["TAVOLK_REDIS_PASSWORD"] ?? "" }
    : undefined;
const clickhouse =
  env["TAVOLK_CLICKHOUSE_HOST"] !== undefined && env["TAVOLK_CLICKHOUSE_HTTP_PORT"] !== undefined
    ? { host: env["TAVOLK_CLICKHOUSE_HOST"], port: Number(env["TAVOLK_CLICKHOUSE_HTTP_PORT"]), user: env["TAVOLK_CLICKHOUSE_USER"] ?? "", password: env["TAVOLK_CLICKHOUSE_PASSWORD"] ?? "" }
    : undefined;

function mariadbProcess(server: NonNullable<typeof mariadb>, database: string | null, sql: string): ChildProcess {
  const args = ["-h", server.host, "-P", String(server.port), "-u", server.user, "--skip-ssl"];
  if (database !== null) args.push(database);
  const child = spawn("mariadb", args, { env: { ...process.env, MYSQL_PWD: server.password }, stdio: ["pipe", "pipe", "pipe"] });
  child.stdin?.end(sql);
  child.on("error", () => undefined);
  return child;
}

function mariadbSql(server: NonNullable<typeof mariadb>, database: string | null, sql: string): Promise<string> {
  const child = mariadbProcess(server, database, sql);
  let out = "";
  let err = "";
  child.stdout?.on("data", (chunk: Buffer) => (out += chunk.toString()));
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  return new Promise((done, fail) => {
    child.once("exit", (code) => (code === 0 ? done(out) : fail(new Error(`mariadb exited with ${code}: ${err}`))));
  });
}

interface Session {
  connection_id: string;
  views: { id: string; title: string }[];
}

/** The parameter and names of every collection or index the demo holds a captured report of for the view. */
function capturedVariants(demoId: string, engine: string, view: string): [key: string, name: string][] {
  const set = demoDataSet(demoId, engine as EngineKind);
  if (set === undefined) return [];
  const byKey: [string, Payloads | undefined][] = [
    ["collection", view === "recall" ? set.recalls : (set as unknown as Record<string, Payloads | undefined>)[`${view}_by_collection`]],
    ["index", (set as unknown as Record<string, Payloads | undefined>)[`${view}_by_index`]],
  ];
  return byKey.flatMap(([key, map]) => Object.keys(map ?? {}).map((name): [string, string] => [key, name]));
}

/** Every view of a real connection next to the demo connection's answer for the same view and parameters. */
async function compareViews(
  host: TestHost,
  config: Record<string, unknown>,
  secret: string | null,
  demoId: string,
  options: {
    consoleInput?: string;
    /** What the demo console replays, where the real server's data differs. */
    demoConsoleInput?: string;
    tolerateViewFailure?: (message: string) => boolean;
    /** The real view's parameters where it needs some (the demo answers with its defaults). */
    realParams?: Record<string, Json>;
    /** Fields holding the server's own data, compared by kind only. */
    opaque?: ReadonlySet<string>;
    /** Views the demo's newer server offers and the test server may lack. */
    newerServerViews?: ReadonlySet<string>;
  } = {},
): Promise<string[]> {
  const demo = new DemoBackend({ delayMs: 0 });
  const saved = await host.invoke<{ id: string }>("save_connection", {
    config: { id: "", environment: "local", tls: "disable", ssh: null, ...config },
    password: secret,
    sshSecret: null,
  });
  const session = await host.invoke<Session>("connect", { id: saved.id });
  const demoSession = (await demo.call("connect", { id: demoId })) as Session;
  const engine = String(config["engine"]);
  const opaque = options.opaque ?? new Set<string>();
  const differences = shapeDifferences(demoSession as unknown as Json, session as unknown as Json).map((line) => `${engine}/connect: ${line}`);
  const demoViews = new Set(demoSession.views.map((view) => view.id));
  const realViews = new Set(session.views.map((view) => view.id));
  for (const view of demoViews) {
    if (!realViews.has(view) && options.newerServerViews?.has(view) !== true) differences.push(`${engine}/${view}: the engine has no such view`);
  }
  for (const { id: view } of session.views) {
    if (view === "console") continue;
    if (!demoViews.has(view)) {
      differences.push(`${engine}/${view}: the demo has no payload for this view`);
      continue;
    }
    let real: Json;
    try {
      real = await host.invoke<Json>("load_view", { id: saved.id, view, params: options.realParams?.[view] ?? null });
    } catch (failure) {
      if (options.tolerateViewFailure?.((failure as Error).message) === true) continue;
      throw failure;
    }
    const captured = (await demo.call("load_view", { id: demoId, view, params: null })) as Json;
    differences.push(...shapeDifferences(captured, real, opaque).map((line) => `${engine}/${view}: ${line}`));
    // The demo's other captured collections or indices of this view keep the same shape.
    for (const [key, name] of capturedVariants(demoId, engine, view)) {
      const variant = (await demo.call("load_view", { id: demoId, view, params: { [key]: name } })) as Json;
      differences.push(...shapeDifferences(variant, real, opaque).map((line) => `${engine}/${view} (${key} ${name}): ${line}`));
    }
  }
  if (options.consoleInput !== undefined) {
    const real = await host.invoke<Json>("run_console", { id: saved.id, input: options.consoleInput });
    const replayed = (await demo.call("run_console", { id: demoId, input: options.demoConsoleInput ?? options.consoleInput })) as Json;
    differences.push(...shapeDifferences(replayed, real, opaque).map((line) => `${engine}/console: ${line}`));
  }
  return differences;
}

/** Writes the vector store file of testing/vector's end-to-end fixture. */
function makeVectorFile(path: string): Promise<void> {
  const child = spawn(fakePath("testing/vector/tavolk-make-vector-file"), [path], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  return new Promise((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => (code === 0 ? done() : fail(new Error(`tavolk-make-vector-file exited with ${code}: ${err}`))));
  });
}

/** "engine/view: .path: what", one per line, for a readable failure. */
const report = (differences: string[]) => differences.join("\n");

describe("the shape comparison", () => {
  it.each<[Json, Json, string[]]>([
    [{ tables: [{ rows: "1" }] }, { tables: [{ rows: 1 }] }, [".tables[0].rows: demo string, real number"]],
    [{ a: null, b: [] }, { a: { x: 1 }, b: [1] }, []],
    [{ a: 1 }, { a: 1, b: true }, [".b: missing in demo"]],
    [{ a: 1, c: "x" }, { a: 1 }, [".c: not in the real report"]],
    [[["k", "v"]], [["k", "v"], ["k", null]], []],
    [[{ n: 1 }, { n: [] }], [{ n: 2 }], ["[1].n: demo array, real number"]],
    ["text", 3, [".: demo string, real number"]],
  ])("compares %j with %j", (demo, real, expected) => {
    expect(shapeDifferences(demo, real)).toEqual(expected);
  });

  it("compares only the kind of opaque fields", () => {
    const opaque = new Set(["documents"]);
    expect(shapeDifferences({ documents: [{ a: 1 }] }, { documents: [{ b: "x" }] }, opaque)).toEqual([]);
    expect(shapeDifferences({ documents: {} }, { documents: [] }, opaque)).toEqual([".documents: demo object, real array"]);
  });
});

/** One figure as the dashboard's card shows it and as a view of the same connection shows it. */
type Agreement = [what: string, dashboard: string, view: string];

/** What each engine's card shows that one of its views (a chart or a report) shows as well. */
async function agreements(demo: DemoBackend, id: string, engine: EngineKind): Promise<Agreement[]> {
  const view = (name: string) => demo.call("load_view", { id, view: name, params: {} }) as Promise<JsonValue>;
  const series = (await demo.call("load_series", { id })) as Series;
  // What the dashboard's card shows: its overview's key figures and the last point of its series.
  const overview = await view("overview");
  const card = new Map(keyFigures(engine, overview).map((figure) => [figure.label, figure.value]));
  const last = (metric: string) => series.values[metric]?.at(-1) ?? undefined;
  const shown = THROUGHPUT[engine].show(last(THROUGHPUT[engine].metric));
  const throughput = `${shown.value}${shown.unit === undefined ? "" : ` ${shown.unit}`}`;
  const number = (value: JsonValue | undefined) => (typeof value === "number" ? value : Number(value));
  const sum = (rows: JsonValue | undefined, at: (row: JsonValue) => JsonValue | undefined) =>
    (Array.isArray(rows) ? rows : []).reduce<number>((total, row) => total + number(at(row)), 0);
  switch (engine) {
    case "sqlite":
      return [
        ["file size", throughput, formatBytes(number(field(await view("overview"), "file_bytes")))],
        ["WAL", card.get("WAL") ?? "", formatBytes(last("wal.bytes"))],
      ];
    case "redis": {
      const memory = await view("memory");
      // The Keys view's pages, as Load more fetches them until the scan is through.
      let keys = 0;
      let cursor = "0";
      let pages = 0;
      do {
        const page = (await demo.call("load_view", { id, view: "keys", params: { pattern: "*", cursor, count: 200 } })) as JsonValue;
        keys += (field(page, "keys") as JsonValue[]).length;
        cursor = String(field(page, "cursor"));
        pages += 1;
      } while (cursor !== "0" && pages < 1000);
      const dbsize = field((await demo.call("run_console", { id, input: "DBSIZE" })) as JsonValue, "results") as JsonValue[];
      const entries = field(await view("slowlog"), "entries") as JsonValue[];
      const recent = entries.filter((entry) => number(field(entry, "age_seconds")) <= 900).length;
      const slowFinding = (field(overview, "insights") as JsonValue[]).find((insight) => field(insight, "rule") === "redis.slow_commands");
      return [
        ["memory chart", card.get("Memory") ?? "", formatBytes(last("memory.used"))],
        ["memory view", card.get("Memory") ?? "", formatBytes(number(field(memory, "used_bytes")))],
        ["keys chart", card.get("Keys") ?? "", formatNumber(last("keys"))],
        ["keys of the memory view", card.get("Keys") ?? "", formatNumber(number(field(memory, "keys")))],
        ["keys the Keys view scans", card.get("Keys") ?? "", formatNumber(keys)],
        ["DBSIZE in the console", card.get("Keys") ?? "", formatNumber(number(field(dbsize[0] ?? null, "reply.value")))],
        ["slow log", "has entries", entries.length > 0 ? "has entries" : "is empty"],
        ["slow commands finding", String(field(slowFinding ?? null, "title")), `${recent} slow commands in the last 15 minutes`],
      ];
    }
    case "vector": {
      const index = await view("index");
      return [
        ["vectors", throughput, formatNumber(number(field(index, "vectors")))],
        ["vectors by collection", throughput, formatNumber(sum(field(index, "collections"), (row) => field(row, "live")))],
        ["file chart", card.get("File") ?? "", formatBytes(last("file.bytes"))],
      ];
    }
    case "postgres":
      return [
        ["connections chart", card.get("Connections") ?? "", formatNumber((last("connections.active") ?? 0) + (last("connections.idle") ?? 0) + (last("connections.idle_in_transaction") ?? 0))],
        ["waiting chart", card.get("Blocked") ?? "", formatNumber(last("connections.waiting"))],
      ];
    case "mysql":
      return [
        ["connections chart", card.get("Connections") ?? "", formatNumber(last("connections.connected"))],
        ["lock waits chart", card.get("Lock waits") ?? "", formatNumber(last("innodb.row_lock_waits_now"))],
      ];
    case "clickhouse":
      return [["running chart", card.get("Running queries") ?? "", formatNumber(last("queries.running"))]];
    case "mongodb": {
      const collections = field(await view("collections"), "collections");
      return [
        ["documents by collection", card.get("Documents") ?? "", formatNumber(sum(collections, (row) => field(row, "documents")))],
        ["storage by collection", card.get("Storage") ?? "", formatBytes(sum(collections, (row) => field(row, "storage_bytes")))],
      ];
    }
    case "qdrant": {
      const rows = field(overview, "table.rows");
      return [
        ["points by collection", card.get("Points") ?? "", formatNumber(sum(rows, (row) => (Array.isArray(row) ? row[2] : undefined)))],
        ["indexed vectors by collection", card.get("Indexed vectors") ?? "", formatNumber(sum(rows, (row) => (Array.isArray(row) ? row[3] : undefined)))],
      ];
    }
    default:
      return [];
  }
}

describe("the demo's dashboard and views agree", () => {
  it.each(demoConnections().map((connection): [string, string, EngineKind] => [connection.name, connection.id, connection.engine]))(
    "%s shows the same figures on its card and in its views",
    async (_name, id, engine) => {
      const demo = new DemoBackend({ delayMs: 0 });
      await demo.call("connect", { id });
      const figures = await agreements(demo, id, engine);
      for (const [what, dashboard, view] of figures) expect(`${what}: ${dashboard}`).toBe(`${what}: ${view}`);
    },
  );
});

describe.skipIf(testHostMissing)("the demo's captured reports keep the real engines' shapes", () => {
  let host: TestHost;
  const background: ChildProcess[] = [];
  let tempDir: string;

  beforeAll(async () => {
    host = await TestHost.start();
    tempDir = await mkdtemp(join(tmpdir(), "tavolk-demo-contract-"));
  });
  afterAll(async () => {
    for (const child of background.splice(0)) child.kill("SIGTERM");
    await host.stop();
    await rm(tempDir, { recursive: true, force: true });
  });

  it("exports the same CSV and JSON files as the desktop app for the same rows", async () => {
    // Nulls, formula starts, numbers with and without white space before them, quotes and breaks.
    const columns = ["text", "=sum", "n"];
    const rows = [
      [null, "", "NULL"],
      ["=1+1", "  -5", "-Infinity"],
      ["-inf", "-NaN", "-.5"],
      ["-5.", "-1e5", "-1e"],
      ["\u00a0=x", "\u2003+1", "\ufeff=1"],
      ["+", "@", 'say "hi"'],
      ["line\r\nbreak", "tab\there", "-0x10"],
    ];
    for (const format of ["csv", "json"] as const) {
      const path = await host.invoke<string>("export_results", { format, columns, rows });
      const written = await readFile(path, "utf8");
      expect(format === "csv" ? csvText(columns, rows) : jsonText({ columns, rows }), format).toBe(written);
    }
  });

  it.skipIf(postgres === undefined && !underServices)("PostgreSQL", async () => {
    if (postgres === undefined) throw new Error("the PostgreSQL test server is not in services.env");
    const server = postgres;
    await psql(postgres, "postgres", `DROP DATABASE IF EXISTS ${DATABASE} WITH (FORCE)`);
    await psql(postgres, "postgres", `CREATE DATABASE ${DATABASE}`);
    await psql(
      postgres,
      DATABASE,
      `CREATE EXTENSION IF NOT EXISTS pg_stat_statements;
CREATE TABLE merchants (id bigint PRIMARY KEY, name text);
CREATE TABLE payments (id bigint PRIMARY KEY, merchant_id bigint REFERENCES merchants(id), amount bigint);
CREATE INDEX payments_amount ON payments (amount);
CREATE TABLE events (merchant_id bigint, kind text);
INSERT INTO merchants SELECT g, 'm' || g FROM generate_series(1, 50) g;
INSERT INTO payments SELECT g, 1 + g % 50, g FROM generate_series(1, 500) g;
ANALYZE;
SELECT count(*) FROM payments WHERE amount > 10;`,
    );
    // A lock chain, so sessions and locks have rows to compare.
    background.push(psqlInBackground(postgres, DATABASE, "BEGIN; UPDATE merchants SET name = 'x' WHERE id = 1; SELECT pg_sleep(60);", "contract-holder"));
    await until(async () => (await psql(server, DATABASE, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'contract-holder' AND wait_event = 'PgSleep'")).trim() === "1", "the lock holder");
    background.push(psqlInBackground(postgres, DATABASE, "UPDATE merchants SET name = 'y' WHERE id = 1", "contract-waiter"));
    await until(async () => (await psql(server, DATABASE, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'contract-waiter' AND wait_event_type = 'Lock'")).trim() === "1", "the lock waiter");

    const differences = await compareViews(
      host,
      { name: "contract-pg", engine: "postgres", host: postgres.host, port: postgres.port, username: postgres.user, database: DATABASE, read_only: true },
      postgres.password,
      "demo-shop",
      { consoleInput: "SELECT 1" },
    );
    for (const child of background.splice(0)) child.kill("SIGTERM");
    // A closed client leaves its backend asleep; the lock goes with the session.
    await psql(server, "postgres", `SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '${DATABASE}'`);
    expect(report(differences)).toBe("");
  });

  it.skipIf(mariadb === undefined && !underServices)("MySQL on MariaDB", async () => {
    if (mariadb === undefined) throw new Error("the MariaDB test server is not in services.env");
    const server = mariadb;
    // A client that is gone leaves its statement running on the server; end a previous run's sessions.
    const endSessions = async () => {
      const kills = await mariadbSql(server, null, `SELECT CONCAT('KILL ', id, ';') FROM information_schema.processlist WHERE db = '${DATABASE}';`);
      const statements = kills.split("\n").filter((line) => line.startsWith("KILL "));
      if (statements.length > 0) await mariadbSql(server, null, statements.join("\n")).catch(() => undefined);
    };
    await endSessions();
    await mariadbSql(
      server,
      null,
      `DROP DATABASE IF EXISTS ${DATABASE}; CREATE DATABASE ${DATABASE}; USE ${DATABASE};
CREATE TABLE settlements (id BIGINT AUTO_INCREMENT PRIMARY KEY, ref VARCHAR(20), amount BIGINT, KEY by_ref (ref), KEY by_ref_amount (ref, amount));
CREATE TABLE rates (day DATE, rate DECIMAL(10,4));
INSERT INTO settlements (ref, amount) SELECT CONCAT('S-', seq), seq FROM seq_1_to_200;
SELECT COUNT(*) FROM settlements WHERE ref = 'S-1';`,
    );
    background.push(mariadbProcess(mariadb, DATABASE, "BEGIN; UPDATE settlements SET amount = 0 WHERE id = 1; SELECT SLEEP(60);"));
    const transactions = async (state: string) =>
      Number(
        (
          await mariadbSql(
            server,
            null,
            `SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN information_schema.processlist p ON p.id = t.trx_mysql_thread_id WHERE p.db = '${DATABASE}' AND t.trx_state = '${state}';`,
          )
        ).split("\n")[1],
      );
    await until(async () => (await transactions("RUNNING")) === 1, "the lock holder");
    background.push(mariadbProcess(mariadb, DATABASE, "SET SESSION innodb_lock_wait_timeout = 50; UPDATE settlements SET amount = 1 WHERE id = 1;"));
    await until(async () => (await transactions("LOCK WAIT")) === 1, "the lock waiter");

    const differences = await compareViews(
      host,
      { name: "contract-maria", engine: "mysql", host: mariadb.host, port: mariadb.port, username: mariadb.user, database: DATABASE, read_only: true },
      mariadb.password,
      "demo-mysql",
      { consoleInput: "SELECT 1" },
    );
    for (const child of background.splice(0)) child.kill("SIGTERM");
    await endSessions();
    expect(report(differences)).toBe("");
  });

  it.skipIf(redis === undefined && !underServices)("Redis", async () => {
    if (redis === undefined) throw new Error("the Redis test server is not in services.env");
    const config = { name: "contract-redis", engine: "redis", host: redis.host, port: redis.port, database: "12", read_only: false };
    // Keys of each kind the demo shows, written through a writable connection to database 12, which no other suite uses.
    const writer = await host.invoke<{ id: string }>("save_connection", {
      config: { id: "", environment: "local", tls: "disable", ssh: null, ...config, name: "contract-redis-writer" },
      password: redis.password,
      sshSecret: null,
    });
    await host.invoke("connect", { id: writer.id });
    await host.invoke("run_console", {
      id: writer.id,
      input: "FLUSHDB\nSET session:user-1 token EX 600\nHSET rate:merchant-1 window 60\nZADD risk:scores 1 m\nLPUSH queue:webhooks a\nSADD blocked:cards 4242",
    });
    const differences = await compareViews(host, config, redis.password, "demo-cache", { consoleInput: "PING\nGET session:user-1" });
    expect(report(differences)).toBe("");
  });

  it.skipIf(clickhouse === undefined && !underServices)("ClickHouse", async () => {
    if (clickhouse === undefined) throw new Error("the ClickHouse test server is not in services.env");
    const differences = await compareViews(
      host,
      { name: "contract-ch", engine: "clickhouse", host: clickhouse.host, port: clickhouse.port, username: clickhouse.user, database: "system", read_only: true },
      clickhouse.password,
      "demo-clickhouse",
      {
        consoleInput: "SELECT 1 AS one",
        // Servers before query parameters refuse the listings' database scope; the overview still compares.
        tolerateViewFailure: (message) => message.includes("Listings need a ClickHouse server with query parameters"),
        // Older servers have no system.data_skipping_indices, so no index view.
        newerServerViews: new Set(["indexes"]),
      },
    );
    expect(report(differences)).toBe("");
  });

  it("MongoDB on the fake server", async () => {
    // The views scenario: the shop database with documents, index definitions and current operations.
    const fake = await startFake("testing/mongodb/tavolk-fake-mongodb", ["views"]);
    try {
      const differences = await compareViews(
        host,
        { name: "contract-mongo", engine: "mongodb", host: "127.0.0.1", port: fake.port, username: "tavolk", database: "shop", auth_database: "admin", read_only: true },
        "peer-secret",
        "demo-mongodb",
        {
          consoleInput: '{"find": "orders", "limit": 2}',
          demoConsoleInput: '{"find": "merchants", "limit": 2}',
          realParams: { documents: { collection: "orders" }, indexes: { collection: "orders" } },
          // Documents are the database's own; the engine passes them through as Extended JSON.
          opaque: new Set(["documents"]),
        },
      );
      expect(report(differences)).toBe("");
    } finally {
      await fake.stop();
    }
  });

  it("Qdrant on the fake server", async () => {
    // The fake answers with recorded server answers: the end-to-end fixtures where the tree has
    // them, else the Qdrant engine tests' own (both hold the collection "products").
    const e2eFixtures = join(import.meta.dirname, "../../testing/qdrant/fixtures");
    const fixtures = existsSync(e2eFixtures) ? e2eFixtures : join(import.meta.dirname, "../../engines/qdrant/tests/fixtures");
    const fake = await startFake("testing/qdrant/tavolk-fake-qdrant", [fixtures]);
    try {
      const products = { collection: "products" };
      const differences = await compareViews(
        host,
        { name: "contract-qdrant", engine: "qdrant", host: "127.0.0.1", port: fake.port, username: null, database: null, read_only: true },
        null,
        "demo-qdrant",
        {
          consoleInput: '{"operation": "query", "collection": "products", "query": [0.1, 0.2]}',
          realParams: { vectors: products, indexes: products, points: products },
        },
      );
      expect(report(differences)).toBe("");
    } finally {
      await fake.stop();
    }
  });

  it("SQL Server on the fake server", async () => {
    const fake = await startFake("testing/sqlserver/tavolk-fake-tds", ["views"], ["ca"]);
    try {
      const differences = await compareViews(
        host,
        {
          name: "contract-mssql",
          engine: "sqlserver",
          host: "localhost",
          port: fake.port,
          username: "tavolk",
          database: "shop",
          tls: "require",
          tls_ca_file: fake.printed["ca"] ?? null,
          read_only: true,
        },
        "peer-secret",
        "demo-sqlserver",
        // The demo replays only its captured query; the fake answers only its probe.
        { consoleInput: "SELECT 1 AS alive", demoConsoleInput: sqlserver.console_input },
      );
      expect(report(differences)).toBe("");
    } finally {
      await fake.stop();
    }
  });

  it("Cassandra on the fake node", async () => {
    const fake = await startFake("testing/cassandra/tavolk-fake-cql");
    try {
      const differences = await compareViews(
        host,
        { name: "contract-cql", engine: "cassandra", host: "127.0.0.1", port: fake.port, username: null, database: "shop", read_only: true },
        null,
        "demo-cassandra",
        { consoleInput: "SELECT keyspace_name, table_name FROM system_schema.tables LIMIT 2" },
      );
      expect(report(differences)).toBe("");
    } finally {
      await fake.stop();
    }
  });

  it("OpenSearch on the fake server", async () => {
    const fake = await startFake("testing/opensearch/tavolk-fake-opensearch", [join(import.meta.dirname, "../../testing/opensearch/fixtures")]);
    try {
      const logs = { index: "logs-2024" };
      const differences = await compareViews(
        host,
        { name: "contract-os", engine: "opensearch", host: "127.0.0.1", port: fake.port, username: "reader", database: null, read_only: true },
        "e2e-reader-password",
        "demo-opensearch",
        {
          consoleInput: '{"index": "orders", "query": {"match_all": {}}, "size": 20}',
          demoConsoleInput: '{"index": "merchant-events", "query": {"match_all": {}}, "size": 5}',
          realParams: { mappings: logs, documents: { ...logs, from: 0 }, shards: logs },
        },
      );
      expect(report(differences)).toBe("");
    } finally {
      await fake.stop();
    }
  });

  it("the vector store on a written store file", async () => {
    const file = join(tempDir, "contract.tvec");
    await makeVectorFile(file);
    const differences = await compareViews(host, { name: "contract-vector", engine: "vector", host: "", port: 0, path: file, read_only: true }, null, "demo-vectors", {
      realParams: { recall: { collection: "articles" } },
    });
    expect(report(differences)).toBe("");
  });

  it("SQLite", async () => {
    const file = join(tempDir, "contract.db");
    await sqlite3(
      file,
      `PRAGMA journal_mode=wal;
CREATE TABLE statements (id INTEGER PRIMARY KEY, account TEXT, amount INTEGER);
CREATE TABLE matches (statement_id INTEGER REFERENCES statements(id), ref TEXT, PRIMARY KEY (statement_id, ref)) WITHOUT ROWID;
CREATE TABLE open_items (ref TEXT, amount INTEGER);
CREATE INDEX statements_by_account ON statements(account);
INSERT INTO statements (account, amount) VALUES ('a', 1), ('b', 2);
INSERT INTO matches VALUES (1, 'x');
ANALYZE;`,
    );
    const differences = await compareViews(host, { name: "contract-sqlite", engine: "sqlite", host: "", port: 0, path: file, read_only: true }, null, "demo-notes", {
      consoleInput: "SELECT 1",
    });
    expect(report(differences)).toBe("");
  });
});
