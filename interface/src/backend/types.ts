// The records that travel between the back end and the interface, as the
// interface reads them. Field names are the back end's JSON keys.

export type EngineKind =
  | "postgres"
  | "mysql"
  | "sqlserver"
  | "mongodb"
  | "clickhouse"
  | "cassandra"
  | "qdrant"
  | "opensearch"
  | "redis"
  | "vector"
  | "sqlite";

export type Environment = "local" | "development" | "staging" | "production";

export type TlsMode = "disable" | "require";

export type SshAuth =
  | { method: "password" }
  | { method: "key"; path: string }
  | { method: "agent" };

export interface SshConfig {
  host: string;
  port: number;
  username: string;
  auth: SshAuth;
}

export interface ConnectionConfig {
  id: string;
  name: string;
  engine: EngineKind;
  environment: Environment;
  host: string;
  port: number;
  username?: string | null;
  database?: string | null;
  auth_database?: string | null;
  tls?: TlsMode;
  tls_ca_file?: string | null;
  read_only: boolean;
  ssh?: SshConfig | null;
  path?: string | null;
  group?: string | null;
  order?: number;
}

/** An SSH server key offered in a failure; sent back unchanged to trust it. */
export interface HostKey {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  key: string;
}

/** The failure value of every program command except the two telemetry ones. */
export interface CommandError {
  message: string;
  host_key: HostKey | null;
}

export interface ServerInfo {
  engine: EngineKind;
  flavor: string;
  version: string;
}

export interface ViewDescriptor {
  id: string;
  title: string;
}

export interface SessionInfo {
  connection_id: string;
  server: ServerInfo;
  views: ViewDescriptor[];
  read_only: boolean;
}

export interface Series {
  interval_seconds: number;
  times: number[];
  values: Record<string, (number | null)[]>;
}

export interface SavedQuery {
  id: string;
  name: string;
  input: string;
  engine: EngineKind;
  connection_id: string | null;
}

export interface QueryHistory {
  id: string;
  connection_id: string;
  engine: EngineKind;
  input: string;
  started_at: number;
  duration_ms: number;
  success: boolean;
  rows: number;
  error: string | null;
}

export interface QueryLibrary {
  history: QueryHistory[];
  saved: SavedQuery[];
}

export interface Organization {
  id: string;
  group: string | null;
  order: number;
}

/** The interface's local-storage entries that travel with settings backups. */
export interface WebviewState {
  values: Record<string, string>;
}

/** The answer of initialize_settings while a restore awaits confirmation. */
export interface RestoredInterface {
  token: string;
  values: WebviewState;
  rolled_back: boolean;
  can_rollback: boolean;
}

export type BackupReason = "pre_upgrade" | "before_update" | "manual" | "before_restore";

export interface BackupSummary {
  id: string;
  created_at: number;
  source_version: string | null;
  reason: BackupReason;
  bytes: number;
  compatible_0_5: boolean;
}

export interface BackupStatus {
  backups: BackupSummary[];
  unavailable: number;
  pending: boolean;
  can_cancel: boolean;
}

/** The telemetry consent as the back end keeps it. */
export interface TelemetryStatus {
  enabled: boolean;
  /** False when this build has no place to send statistics to. */
  available: boolean;
  app_version: string | null;
  os: string | null;
  architecture: string | null;
}

export type ExportFormat = "csv" | "json";

/** Any JSON value: view parameters, view payloads and console output. */
export type JsonValue =
  | null
  | boolean
  | number
  | string
  | JsonValue[]
  | { [key: string]: JsonValue };
