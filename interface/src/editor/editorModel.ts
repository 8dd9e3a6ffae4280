// The connection editor's rules as pure functions: the engine catalogue with
// its labels and placeholders, what choosing an engine, an environment or SSH
// does to the configuration, and which secrets a save or a test sends.

import type { SecretChange } from "../backend/BackendClient";
import type { ConnectionConfig, EngineKind, Environment, ServerInfo, SshAuth, SshConfig } from "../backend/types";
import { ALWAYS_READ_ONLY, newConnectionConfig } from "../model/newConnection";

export interface EngineEntry {
  engine: EngineKind;
  name: string;
  line: string;
  namePlaceholder: string;
}

/** The engine grid of a new connection, in display order. */
export const ENGINES: readonly EngineEntry[] = [
  { engine: "postgres", name: "PostgreSQL", line: "and pgvector", namePlaceholder: "orders-db" },
  { engine: "mysql", name: "MySQL", line: "MariaDB, Percona", namePlaceholder: "shop" },
  { engine: "sqlserver", name: "SQL Server", line: "Microsoft SQL Server", namePlaceholder: "treasury-ledger" },
  { engine: "mongodb", name: "MongoDB", line: "documents and collections", namePlaceholder: "merchant-registry" },
  { engine: "clickhouse", name: "ClickHouse", line: "analytical workloads", namePlaceholder: "payment-analytics" },
  { engine: "cassandra", name: "Cassandra", line: "distributed wide-column data", namePlaceholder: "distributed-ledger" },
  { engine: "qdrant", name: "Qdrant", line: "vector search and payloads", namePlaceholder: "merchant-similarity" },
  { engine: "opensearch", name: "OpenSearch", line: "search clusters and documents", namePlaceholder: "merchant-search" },
  { engine: "redis", name: "Redis", line: "Valkey, Dragonfly", namePlaceholder: "cache" },
  { engine: "sqlite", name: "SQLite", line: "a database file", namePlaceholder: "notes" },
  { engine: "vector", name: "Tavolk Vector", line: "a .tvec file", namePlaceholder: "search-index" },
];

export function engineEntry(engine: EngineKind): EngineEntry {
  return ENGINES.find((entry) => entry.engine === engine) ?? (ENGINES[0] as EngineEntry);
}

export const isFileEngine = (engine: EngineKind) => engine === "vector" || engine === "sqlite";

/** Engines whose Safe Mode the user switches; every other engine only ever reads. */
export const SAFE_MODE_ENGINES: ReadonlySet<EngineKind> = new Set<EngineKind>(["postgres", "mysql", "redis", "sqlite"]);

/** Engines that accept a private certificate authority. */
export const CUSTOM_CA_ENGINES: ReadonlySet<EngineKind> = new Set<EngineKind>([
  "sqlserver",
  "mongodb",
  "clickhouse",
  "cassandra",
  "qdrant",
  "opensearch",
]);

/**
 * A new engine's defaults that keep the name, environment, group and order;
 * read-only when it is production, already was, or the engine only reads.
 */
export function chooseEngine(config: ConnectionConfig, engine: EngineKind): ConnectionConfig {
  const next = newConnectionConfig(engine);
  next.name = config.name;
  next.environment = config.environment;
  if (config.group !== undefined) next.group = config.group;
  if (config.order !== undefined) next.order = config.order;
  next.read_only = next.read_only || config.environment === "production" || config.read_only || ALWAYS_READ_ONLY.has(engine);
  return next;
}

/** Production turns Safe Mode on; any other environment leaves it as it is. */
export function chooseEnvironment(config: ConnectionConfig, environment: Environment): ConnectionConfig {
  return { ...config, environment, read_only: environment === "production" ? true : config.read_only };
}

export const DEFAULT_KEY_PATH = "~/.ssh/id_ed25519";

/** SSH settings when SSH is switched on: the saved ones of this connection, else the defaults. */
export function sshWhenSwitchedOn(saved: SshConfig | null | undefined): SshConfig {
  return saved ?? { host: "", port: 22, username: "", auth: { method: "key", path: DEFAULT_KEY_PATH } };
}

/** A new sign-in method; a key path stays only while the method already was key. */
export function chooseSshMethod(auth: SshAuth, method: SshAuth["method"]): SshAuth {
  if (method === "key") return auth.method === "key" ? auth : { method: "key", path: DEFAULT_KEY_PATH };
  return { method };
}

export interface Secrets {
  password: SecretChange;
  sshSecret: SecretChange;
}

/**
 * A save: an empty password field keeps the stored password (the editor never
 * sends "" for it); the SSH secret is "" (delete) while SSH is off, else kept
 * when its field is empty.
 */
export function secretsForSave(config: ConnectionConfig, password: string, sshSecret: string): Secrets {
  return {
    password: password === "" ? null : password,
    sshSecret: hasSsh(config) ? (sshSecret === "" ? null : sshSecret) : "",
  };
}

/** A test sends the same password, and no SSH secret while SSH is off. */
export function secretsForTest(config: ConnectionConfig, password: string, sshSecret: string): Secrets {
  return {
    password: password === "" ? null : password,
    sshSecret: hasSsh(config) && sshSecret !== "" ? sshSecret : null,
  };
}

export function hasSsh(config: ConnectionConfig): config is ConnectionConfig & { ssh: SshConfig } {
  return !isFileEngine(config.engine) && config.ssh !== null && config.ssh !== undefined;
}

/** The result line of a successful test. */
export function testSuccessText(config: ConnectionConfig, server: ServerInfo): string {
  if (config.engine === "vector") return `Opened a ${server.flavor} database, ${server.version}`;
  const through = hasSsh(config) ? ` through ${config.ssh.host}` : "";
  return `Connected to ${server.flavor} ${server.version}${through}`;
}

export function usernamePlaceholder(engine: EngineKind): string {
  switch (engine) {
    case "sqlserver":
      return "read-only SQL login";
    case "postgres":
      return "postgres";
    case "mysql":
      return "root";
    default:
      return "default";
  }
}

/** The database field's label and placeholder by engine; SQL Server requires it. */
export function databaseField(engine: EngineKind): { label: string; placeholder: string; required: boolean } {
  switch (engine) {
    case "opensearch":
      return { label: "Index (optional)", placeholder: "one index or alias", required: false };
    case "qdrant":
      return { label: "Collection (optional)", placeholder: "all visible collections", required: false };
    case "cassandra":
      return { label: "Keyspace (optional)", placeholder: "ledger_ops", required: false };
    case "sqlserver":
      return { label: "Database", placeholder: "Database name", required: true };
    case "postgres":
      return { label: "Database", placeholder: "postgres", required: false };
    case "clickhouse":
      return { label: "Database", placeholder: "default", required: false };
    case "mysql":
      return { label: "Database", placeholder: "all schemas", required: false };
    case "mongodb":
      return { label: "Database", placeholder: "test", required: false };
    default:
      return { label: "Database index", placeholder: "0", required: false };
  }
}

export const FILE_NOTES: Partial<Record<EngineKind, string>> = {
  vector:
    "Tavolk only reads the file: it loads it into memory and loads it again when it changes, so the application that owns it keeps writing as usual.",
  sqlite:
    "The views read the file through a read-only connection, so the application that owns it keeps working as usual. The console can change data unless Safe Mode is on.",
};

export const ENGINE_NOTES: Partial<Record<EngineKind, string>> = {
  sqlserver:
    "SQL Server uses SQL login/password and a fixed TCP port. This adapter is always read-only. Use a dedicated read-only login; Windows/Entra authentication and named-instance discovery are not available yet. TLS verifies the original hostname, including through SSH.",
  opensearch:
    "OpenSearch REST port 9200. Use a dedicated read-only account. Search and diagnostics are read-only even with an administrator account. TLS verifies the hostname; AWS SigV4 authentication is not supported yet.",
  qdrant:
    "REST port 6333 (HTTPS 6333 or 443 for Qdrant Cloud). Use a read-only API key. Set a collection to restrict this connection. TLS through SSH requires a DNS hostname.",
  cassandra:
    "CQL port 9042. One configured node; direct TLS and TLS through SSH are supported. The console accepts read-only SELECT queries.",
  clickhouse:
    "Use the HTTP port (8123), or HTTPS (usually 8443) with TLS required. ClickHouse queries are read-only in this version. TLS through SSH requires a DNS hostname.",
  mongodb:
    "MongoDB connections use a single host and port. This version supports read-only queries; connection strings and automatic replica discovery are not supported yet.",
};

export const PRODUCTION_NOTE =
  "Safe Mode does not remove write privileges or eliminate query load. Verify database grants; prefer a read-only replica or separate analytics cluster where supported. Test new connections on an isolated database first.";

/** The notes under the form, in order: the engine's own, then the production warning. */
export function engineNotes(config: ConnectionConfig): string[] {
  const notes: string[] = [];
  const own = ENGINE_NOTES[config.engine];
  if (config.engine === "sqlserver" || config.engine === "opensearch") {
    if (own !== undefined) notes.push(own);
  }
  if (config.environment === "production" && !isFileEngine(config.engine)) notes.push(PRODUCTION_NOTE);
  if (config.engine !== "sqlserver" && config.engine !== "opensearch" && own !== undefined) notes.push(own);
  return notes;
}

/** The Safe Mode switch's line. */
export function safeModeLine(config: ConnectionConfig): string {
  if (config.read_only) return `Read-only: Tavolk will not change data ${config.engine === "sqlite" ? "in this file" : "on this server"}.`;
  return config.environment === "production"
    ? "Off for a production server. Tavolk could change data here."
    : "Off: allow changes from Tavolk.";
}

export const SAFE_MODE_OFF_CONFIRMATION = "Allow changes on this production connection? Queries can modify or delete data.";

/**
 * A port field's number as the field itself reads it: "1e3" is 1000 to the
 * browser, so it is 1000 here too. An empty field, or one whose text is not a
 * whole number, is 0, which the range check and the back end both refuse.
 */
export function portFromField(text: string, valueAsNumber: number): number {
  if (text === "" || !Number.isInteger(valueAsNumber) || valueAsNumber < 0) return 0;
  return valueAsNumber;
}

/** A key that would put something other than a digit into a port field (e, +, -, a decimal point). */
export function refusedInPortField(key: string, withModifier: boolean): boolean {
  return !withModifier && key.length === 1 && !/[0-9]/.test(key);
}

/** What the editor was doing when a failure came back. */
export type EditorAction = "save" | "test" | "delete";

/** A failure as the result line shows it: what happened, what to do, and the text that came back. */
export interface FailureLine {
  text: string;
  advice?: string;
  /** The failure as the back end worded it, kept for a closer look. */
  detail?: string;
}

// The credential store's failures, as the back end words them: "secret storage: " and the
// store's own text, which for the desktop's keyring is a D-Bus error of the Secret Service.
const SECRETS_PREFIX = "secret storage: ";
const UNREACHABLE_PREFIX = "Couldn't access platform secure storage: ";
const TOO_LONG = /^Attribute 'password encoded as UTF-16' is longer than platform limit of \d+ chars$/;

const KEYRING_TEXTS: Record<EditorAction, { text: string; locked: string; refused: string }> = {
  save: {
    text: "The password could not be stored in the system keyring, so the connection was not saved.",
    locked: "The keyring is locked, or there is no login keyring yet. Unlock it, or create one when the system asks for it, then save again.",
    refused: "The keyring refused it. Save again; if it keeps refusing, check the login keyring in your system's passwords and keys settings.",
  },
  test: {
    text: "The saved password could not be read from the system keyring.",
    locked: "The keyring is locked, or there is no login keyring yet. Unlock it, then test again.",
    refused: "The keyring refused to give it out. Test again; if it keeps refusing, type the password again and save.",
  },
  delete: {
    text: "The password could not be removed from the system keyring, so the connection was not deleted.",
    locked: "The keyring is locked, or there is no login keyring yet. Unlock it, then delete again.",
    refused: "The keyring refused it. Delete again; if it keeps refusing, check the login keyring in your system's passwords and keys settings.",
  },
};

/**
 * The result line of a failed save, test or delete. A refusal of the system
 * keyring says what could not be done and what to do, with the keyring's own
 * answer kept as the detail; any other failure is its text as it came.
 */
export function failureLine(message: string, action: EditorAction): FailureLine {
  if (!message.startsWith(SECRETS_PREFIX)) return { text: message };
  const store = message.slice(SECRETS_PREFIX.length);
  // The back end's own sentence when putting the earlier passwords back failed too.
  if (store.startsWith("Could not save the connection")) return { text: store };
  if (TOO_LONG.test(store)) {
    return { text: "The password is too long for the system keyring, so the connection was not saved.", advice: "Shorten it, then save again.", detail: message };
  }
  const texts = KEYRING_TEXTS[action];
  return { text: texts.text, advice: store.startsWith(UNREACHABLE_PREFIX) ? texts.locked : texts.refused, detail: message };
}
