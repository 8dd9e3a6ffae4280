// The interface's one client of the back end: one method per program command.
// Argument keys are sent exactly as the commands read them (lower camel case);
// failures pass through untouched, to be read with errorMessage and hostKeyOf.

import { callCommand, type CommandArgs } from "./bridge";
import type {
  BackupStatus,
  ConnectionConfig,
  ExportFormat,
  HostKey,
  JsonValue,
  Organization,
  QueryLibrary,
  RestoredInterface,
  SavedQuery,
  ServerInfo,
  Series,
  SessionInfo,
  TelemetryStatus,
  WebviewState,
} from "./types";

export type CommandCaller = (name: string, args: CommandArgs) => Promise<unknown>;

/** A secret argument: null keeps the stored secret, "" deletes it, any other text sets it. */
export type SecretChange = string | null;

export function createBackendClient(call: CommandCaller) {
  // Answers are typed as the interface reads them; the back end owns their shape.
  const ask = <T>(name: string, args: CommandArgs = {}) => call(name, args) as Promise<T>;
  const run = async (name: string, args: CommandArgs = {}): Promise<void> => {
    await call(name, args);
  };

  return {
    initializeSettings: (ui: WebviewState, generation: string | null = null) =>
      ask<RestoredInterface | null>("initialize_settings", { ui, generation }),
    recoverStartupSettings: (id: string, ui: WebviewState) =>
      run("recover_startup_settings", { id, ui }),
    confirmSettingsRestore: (token: string, ui: WebviewState) =>
      run("confirm_settings_restore", { token, ui }),
    rollbackSettingsRestore: () => run("rollback_settings_restore"),
    settingsBackupStatus: () => ask<BackupStatus>("settings_backup_status"),
    createSettingsBackup: (ui: WebviewState, beforeUpdate = false) =>
      run("create_settings_backup", { ui, beforeUpdate }),
    scheduleSettingsRestore: (id: string, ui: WebviewState) =>
      run("schedule_settings_restore", { id, ui }),
    cancelSettingsRestore: () => run("cancel_settings_restore"),
    settingsBackupPath: (id: string) => ask<string>("settings_backup_path", { id }),

    telemetryStatus: () => ask<TelemetryStatus>("telemetry_status"),
    setTelemetryEnabled: (enabled: boolean) => ask<TelemetryStatus>("set_telemetry_enabled", { enabled }),

    listConnections: () => ask<ConnectionConfig[]>("list_connections"),
    saveConnection: (config: ConnectionConfig, password: SecretChange, sshSecret: SecretChange) =>
      ask<ConnectionConfig>("save_connection", { config, password, sshSecret }),
    deleteConnection: (id: string) => run("delete_connection", { id }),
    testConnection: (config: ConnectionConfig, password: SecretChange, sshSecret: SecretChange) =>
      ask<ServerInfo>("test_connection", { config, password, sshSecret }),
    connect: (id: string) => ask<SessionInfo>("connect", { id }),
    disconnect: (id: string) => run("disconnect", { id }),
    trustHostKey: (key: HostKey) => run("trust_host_key", { key }),

    loadSeries: (id: string) => ask<Series>("load_series", { id }),
    runConsole: (id: string, input: string) => ask<JsonValue>("run_console", { id, input }),
    cancelConsole: (id: string) => run("cancel_console", { id }),
    loadView: (id: string, view: string, params?: JsonValue) =>
      ask<JsonValue>("load_view", { id, view, params: params ?? null }),

    queryLibrary: () => ask<QueryLibrary>("query_library"),
    saveQuery: (query: SavedQuery) => run("save_query", { query }),
    deleteQuery: (id: string) => run("delete_query", { id }),
    clearHistory: (id: string) => run("clear_query_history", { id }),
    importHistory: (id: string, inputs: string[]) => run("import_query_history", { id, inputs }),
    organizeConnections: (entries: Organization[]) => run("organize_connections", { entries }),

    exportResults: (format: ExportFormat, columns: string[], rows: JsonValue[][]) =>
      ask<string>("export_results", { format, columns, rows }),
    exportJson: (value: JsonValue) => ask<string>("export_json", { value }),
  };
}

export type BackendClient = ReturnType<typeof createBackendClient>;

/** The client every screen uses. */
export const backendClient: BackendClient = createBackendClient(callCommand);
