// The back end of the browser demo: answers every program command inside the
// page from captured reports, so the interface can be tried without the
// desktop app. Nothing leaves the page; the query library and the sidebar's
// organization live in the browser's storage.

import type { CommandArgs } from "../backend/bridge";
import type {
  ConnectionConfig,
  EngineKind,
  HostKey,
  JsonValue,
  Organization,
  QueryHistory,
  QueryLibrary,
  SavedQuery,
  Series,
} from "../backend/types";
import { demoConnections } from "./connections";
import { demoDataSet } from "./dataSets";
import type { DemoDataSet, Payloads } from "./dataSet";
import { csvText, download, jsonText } from "./exportFile";
import { replayConsole, type ReplayContext } from "./consoleReplay";
import { memorySample, readKeyspace, sampleSizeOf } from "./redisKeyspace";
import { synthesizeSeries } from "./series";
import { DEMO_SSH_FINGERPRINT, DEMO_SSH_KEY } from "./sshKey";

export const GROUPS_KEY = "tavolk.demo.groups";
export const QUERIES_KEY = "tavolk.demo.queries";
/** Every answer waits this long, so loading states show as they would against a server. */
export const COMMAND_DELAY_MS = 120;
/** The newest history entries kept: the library lives in browser storage, which is small. */
const HISTORY_LIMIT = 500;
/** Inputs taken from one import, as the desktop app takes them: each one rewrites the stored library. */
const IMPORT_LIMIT = 50;

type JsonObject = { [key: string]: JsonValue };

/** The storage the demo keeps its library and organization in. */
export type DemoStorage = Pick<Storage, "getItem" | "setItem">;

export interface DemoOptions {
  storage?: DemoStorage | undefined;
  now?: () => number;
  delayMs?: number;
  /** Hands a built file to the browser. */
  download?: (fileName: string, text: string, type: string) => void;
  randomId?: () => string;
}

/** Carries a demo failure (a plain text, or the host-key object) out of the command's answer. */
class DemoFailure extends Error {
  constructor(readonly value: unknown) {
    super(typeof value === "string" ? value : "demo failure");
  }
}

function fail(message: string): never {
  throw new DemoFailure(message);
}

const isObject = (value: unknown): value is JsonObject => typeof value === "object" && value !== null && !Array.isArray(value);
const copy = <T>(value: T): T => structuredClone(value);

function randomUuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // Pages served over plain HTTP lack randomUUID; the version 4 layout from random bytes.
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readLibrary(storage: DemoStorage | undefined): QueryLibrary {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(QUERIES_KEY) ?? "null");
    if (isObject(parsed) && Array.isArray(parsed["history"]) && Array.isArray(parsed["saved"])) {
      return parsed as unknown as QueryLibrary;
    }
  } catch {
    // An unreadable library starts empty.
  }
  return { history: [], saved: [] };
}

function readOrganization(storage: DemoStorage | undefined): Organization[] {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(GROUPS_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((entry): entry is Organization => isObject(entry) && typeof entry["id"] === "string") : [];
  } catch {
    return [];
  }
}

/** "*" any run of characters, "?" one character, the rest literal; the whole key must match. */
export function keyPattern(pattern: string): RegExp {
  const body = Array.from(pattern, (character) => {
    if (character === "*") return "[\\s\\S]*";
    if (character === "?") return "[\\s\\S]";
    // Only the syntax characters: with the u flag an escaped "-" or any other
    // character is an invalid pattern, and outside a class they are literal anyway.
    return character.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  }).join("");
  return new RegExp(`^${body}$`, "u");
}

const QUERY_SORT_FIELDS: Readonly<Record<string, string>> = {
  total: "total_ms",
  mean: "mean_ms",
  calls: "calls",
  rows: "rows",
  io: "read_bytes",
  temp: "temp_bytes",
};

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

export class DemoBackend {
  private readonly connections: ConnectionConfig[];
  private library: QueryLibrary;
  private readonly trusted = new Set<string>();
  private readonly storage: DemoStorage | undefined;
  private readonly now: () => number;
  private readonly delayMs: number;
  private readonly download: (fileName: string, text: string, type: string) => void;
  private readonly randomId: () => string;

  constructor(options: DemoOptions = {}) {
    this.storage = options.storage;
    this.now = options.now ?? Date.now;
    this.delayMs = options.delayMs ?? COMMAND_DELAY_MS;
    this.download = options.download ?? download;
    this.randomId = options.randomId ?? randomUuid;
    this.connections = demoConnections();
    this.library = readLibrary(this.storage);
    // Stored entries only place connections; whatever else they hold is not applied.
    for (const { id, group, order } of readOrganization(this.storage)) this.organize({ id, group, order });
  }

  /** Answers a command after the demo's fixed delay; failures reject with a text or a host-key object. */
  async call(name: string, args: CommandArgs = {}): Promise<unknown> {
    await new Promise((done) => setTimeout(done, this.delayMs));
    try {
      return this.answer(name, args);
    } catch (failure) {
      if (!(failure instanceof DemoFailure)) throw failure;
      // The host rejects with plain values, never Error instances; so does its stand-in.
      // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors
      return Promise.reject(failure.value);
    }
  }

  private answer(name: string, args: CommandArgs): unknown {
    switch (name) {
      case "list_connections":
        return copy(this.connections);
      case "save_connection":
        return this.saveConnection(args["config"]);
      case "delete_connection": {
        const index = this.connections.findIndex((entry) => entry.id === args["id"]);
        if (index >= 0) this.connections.splice(index, 1);
        return null;
      }
      case "test_connection":
        return this.open(isObject(args["config"]) ? (args["config"] as unknown as ConnectionConfig) : undefined).set.server;
      case "connect": {
        const { config, set } = this.open(this.find(args["id"]));
        return { connection_id: config.id, server: copy(set.server), views: copy(set.views), read_only: config.read_only };
      }
      case "disconnect":
      case "cancel_console":
        return null;
      case "load_series":
        return this.series(args["id"]);
      case "run_console":
        return this.runConsole(args["id"], text(args["input"]) ?? "");
      case "query_library":
        return copy(this.library);
      case "save_query":
        return this.saveQuery(args["query"]);
      case "delete_query":
        this.library.saved = this.library.saved.filter((query) => query.id !== args["id"]);
        this.storeLibrary();
        return null;
      case "clear_query_history":
        this.library.history = this.library.history.filter((entry) => entry.connection_id !== args["id"]);
        this.storeLibrary();
        return null;
      case "import_query_history":
        this.importHistory(args["id"], args["inputs"]);
        return null;
      case "organize_connections": {
        const entries = Array.isArray(args["entries"]) ? (args["entries"] as unknown[]).filter(isObject) : [];
        for (const entry of entries) this.organize(entry as unknown as Organization);
        this.storage?.setItem(GROUPS_KEY, JSON.stringify(entries));
        return null;
      }
      case "export_results":
        return this.exportResults(args);
      case "export_json": {
        const fileName = "tavolk-results.json";
        this.download(fileName, jsonText((args["value"] ?? null) as JsonValue), "application/json");
        return fileName;
      }
      case "trust_host_key": {
        const key = args["key"];
        if (isObject(key) && typeof key["host"] === "string" && typeof key["port"] === "number") this.trusted.add(`${key["host"]}:${key["port"]}`);
        return null;
      }
      case "load_view":
        return this.loadView(args["id"], text(args["view"]) ?? "", isObject(args["params"]) ? args["params"] : {});
      default:
        return fail(`unknown command ${name}`);
    }
  }

  private find(id: unknown): ConnectionConfig | undefined {
    return this.connections.find((entry) => entry.id === id);
  }

  private organize(entry: Organization): void {
    const connection = this.find(entry.id);
    if (connection !== undefined) Object.assign(connection, entry);
  }

  private saveConnection(value: unknown): ConnectionConfig {
    if (!isObject(value)) return fail("connection not found");
    const config = copy(value) as unknown as ConnectionConfig;
    if (config.id === "") config.id = `demo-${this.now()}`;
    const index = this.connections.findIndex((entry) => entry.id === config.id);
    if (index >= 0) this.connections[index] = config;
    else this.connections.push(config);
    return copy(config);
  }

  /** The configuration and its data set, once the demo lets it connect. */
  private open(config: ConnectionConfig | undefined): { config: ConnectionConfig; set: DemoDataSet } {
    const set = config === undefined ? undefined : demoDataSet(config.id, config.engine);
    if (config === undefined || set === undefined) return fail("connection not found");
    if (config.host === "down") return fail("connection refused (os error 61)");
    const ssh = config.ssh;
    if (ssh !== null && ssh !== undefined && !this.trusted.has(`${ssh.host}:${ssh.port}`)) {
      const hostKey: HostKey = { host: ssh.host, port: ssh.port, algorithm: "ssh-ed25519", fingerprint: DEMO_SSH_FINGERPRINT, key: DEMO_SSH_KEY };
      throw new DemoFailure({
        message: `${ssh.host}:${ssh.port} is not a known SSH host yet. Its ssh-ed25519 key fingerprint is ${DEMO_SSH_FINGERPRINT}.`,
        host_key: hostKey,
      });
    }
    return { config, set };
  }

  private connection(id: unknown): { config: ConnectionConfig; set: DemoDataSet } {
    const config = this.find(id);
    const set = config === undefined ? undefined : demoDataSet(config.id, config.engine);
    if (config === undefined || set === undefined) return fail("connection not found");
    return { config, set };
  }

  private series(id: unknown): Series {
    const { config, set } = this.connection(id);
    const overview = set.payloads["overview"];
    const latency = isObject(overview) && typeof overview["latency_ms"] === "number" ? overview["latency_ms"] : undefined;
    return synthesizeSeries(
      { id: config.id, engine: config.engine, captured: set.series, latencyMs: latency, payloads: set.payloads },
      this.now(),
    );
  }

  private loadView(id: unknown, view: string, params: JsonObject): JsonValue {
    const { config, set } = this.connection(id);
    const engine = config.engine;
    const param = (key: string) => {
      const value = params[key];
      return typeof value === "string" && value !== "" ? value : undefined;
    };
    const fromMap = (map: Payloads | undefined, key: string, missing: string, extra: JsonObject): JsonValue => {
      const payload = map !== undefined && Object.hasOwn(map, key) ? map[key] : undefined;
      if (!isObject(payload)) return fail(missing);
      return { ...copy(payload), ...extra };
    };

    if (engine === "mongodb" && (view === "documents" || view === "indexes")) {
      return fromMap(set[`${view}_by_collection`], param("collection") ?? "merchants", "This collection has no captured demo results.", { truncated: false });
    }
    if (engine === "qdrant" && (view === "vectors" || view === "indexes" || view === "points")) {
      return fromMap(set[`${view}_by_collection`], param("collection") ?? "merchant_profiles", "No captured results for this collection.", view === "points" ? { next_page_offset: null } : {});
    }
    if (engine === "opensearch" && (view === "mappings" || view === "documents" || view === "shards")) {
      const index = param("index") ?? (config.database !== null && config.database !== undefined && config.database !== "" ? config.database : "merchant-events");
      // Only the document pages say whether another page follows.
      return fromMap(set[`${view}_by_index`], index, "No captured results for this index. Use the desktop app for live data.", view === "documents" ? { has_more: false } : {});
    }

    const collection = param("collection");
    const recall = view === "recall" && collection !== undefined && set.recalls !== undefined && Object.hasOwn(set.recalls, collection) ? set.recalls[collection] : undefined;
    const source = recall ?? (Object.hasOwn(set.payloads, view) ? set.payloads[view] : undefined);
    if (source === undefined) return fail(`no captured results for the view ${view}`);
    const payload = copy(source);

    if (view === "keys" && isObject(payload)) {
      const pattern = typeof params["pattern"] === "string" && params["pattern"].trim() !== "" ? params["pattern"].trim() : "*";
      const matcher = keyPattern(pattern);
      const keys = (Array.isArray(payload["keys"]) ? payload["keys"] : []).filter((key) => isObject(key) && typeof key["key"] === "string" && matcher.test(key["key"]));
      // Paged as SCAN pages a keyspace: the cursor says where the next page starts, "0" once the scan is through.
      const cursor = typeof params["cursor"] === "string" && /^\d+$/.test(params["cursor"]) ? Number(params["cursor"]) : 0;
      const count = typeof params["count"] === "number" && params["count"] >= 1 ? Math.min(1000, Math.floor(params["count"])) : 200;
      const next = cursor + count < keys.length ? String(cursor + count) : "0";
      return { ...payload, keys: keys.slice(cursor, cursor + count), pattern, cursor: next };
    }
    if (view === "memory" && engine === "redis" && isObject(payload)) {
      // The sample size the view asks for, taken from the cache's one keyspace.
      return { ...payload, sample: memorySample(readKeyspace(set.payloads["keys"]), sampleSizeOf(params)) };
    }
    if (view === "queries" && engine === "postgres" && isObject(payload)) {
      const sort = param("sort") ?? "total";
      const field = QUERY_SORT_FIELDS[sort] ?? "total_ms";
      const measure = (statement: JsonValue) => (isObject(statement) && typeof statement[field] === "number" ? statement[field] : 0);
      const statements = Array.isArray(payload["statements"]) ? [...payload["statements"]] : [];
      statements.sort((a, b) => measure(b) - measure(a));
      return { ...payload, statements, sort };
    }
    return payload;
  }

  private runConsole(id: unknown, input: string): JsonValue {
    const { config, set } = this.connection(id);
    const context: ReplayContext = { engine: config.engine, readOnly: config.read_only, set };
    const output = replayConsole(context, input, fail);
    const outputError = isObject(output) && isObject(output["error"]) ? output["error"] : null;
    this.library.history.unshift({
      id: this.randomId(),
      connection_id: config.id,
      engine: config.engine,
      input,
      started_at: this.now(),
      duration_ms: 0.7,
      success: outputError === null,
      rows: rowsOf(output),
      error: outputError === null ? null : (text(outputError["message"]) ?? ""),
    });
    this.library.history = this.library.history.slice(0, HISTORY_LIMIT);
    this.storeLibrary();
    return output;
  }

  private saveQuery(value: unknown): SavedQuery {
    if (!isObject(value)) return fail("query not found");
    const query = copy(value) as unknown as SavedQuery;
    if (query.id === "") query.id = this.randomId();
    const index = this.library.saved.findIndex((entry) => entry.id === query.id);
    if (index >= 0) this.library.saved[index] = query;
    else this.library.saved.push(query);
    this.storeLibrary();
    return copy(query);
  }

  private importHistory(id: unknown, inputs: unknown): void {
    const connectionId = typeof id === "string" ? id : "";
    const engine: EngineKind = this.find(connectionId)?.engine ?? "postgres";
    const list = Array.isArray(inputs) ? inputs.filter((input): input is string => typeof input === "string") : [];
    for (const input of list.slice(0, IMPORT_LIMIT).reverse()) {
      const known = this.library.history.some((entry) => entry.connection_id === connectionId && entry.input === input);
      if (known) continue;
      const entry: QueryHistory = { id: this.randomId(), connection_id: connectionId, engine, input, started_at: 0, duration_ms: 0, success: true, rows: 0, error: null };
      this.library.history.unshift(entry);
    }
    this.storeLibrary();
  }

  private exportResults(args: CommandArgs): string {
    const format = args["format"] === "json" ? "json" : "csv";
    const columns = Array.isArray(args["columns"]) ? (args["columns"] as unknown[]).map(String) : [];
    const rows = Array.isArray(args["rows"]) ? (args["rows"] as unknown[]).map((row) => (Array.isArray(row) ? (row as JsonValue[]) : [])) : [];
    const fileName = `tavolk-results.${format}`;
    if (format === "csv") this.download(fileName, csvText(columns, rows), "text/csv;charset=utf-8");
    else this.download(fileName, jsonText({ columns, rows }), "application/json");
    return fileName;
  }

  private storeLibrary(): void {
    this.storage?.setItem(QUERIES_KEY, JSON.stringify(this.library));
  }
}

/** Rows of a console answer: its statements' row counts, else its documents, else none. */
function rowsOf(output: JsonValue): number {
  if (!isObject(output)) return 0;
  const statements = output["statements"];
  if (Array.isArray(statements) && statements.length > 0) {
    return statements.reduce<number>((sum, statement) => sum + (isObject(statement) && typeof statement["row_count"] === "number" ? statement["row_count"] : 0), 0);
  }
  const documents = output["documents"];
  return Array.isArray(documents) ? documents.length : 0;
}
