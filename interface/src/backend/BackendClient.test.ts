import { describe, expect, it, vi } from "vitest";
import { createBackendClient, type BackendClient } from "./BackendClient";
import { rejectAsCommand } from "./errors";
import type { ConnectionConfig, HostKey, SavedQuery, WebviewState } from "./types";

const ui: WebviewState = { values: { "tavolk.settings": "{}" } };
const config: ConnectionConfig = {
  id: "",
  name: "orders",
  engine: "postgres",
  environment: "staging",
  host: "db",
  port: 5432,
  read_only: false,
};
const key: HostKey = { host: "h", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:x", key: "AAAA" };
const query: SavedQuery = { id: "", name: "slow", input: "select 1", engine: "postgres", connection_id: null };

// Each method, the command it must send and the exact argument object.
const CALLS: [string, (client: BackendClient) => Promise<unknown>, string, Record<string, unknown>][] = [
  ["initializeSettings", (c) => c.initializeSettings(ui), "initialize_settings", { ui, generation: null }],
  ["initializeSettings with a token", (c) => c.initializeSettings(ui, "t1"), "initialize_settings", { ui, generation: "t1" }],
  ["recoverStartupSettings", (c) => c.recoverStartupSettings("b1", ui), "recover_startup_settings", { id: "b1", ui }],
  ["confirmSettingsRestore", (c) => c.confirmSettingsRestore("t1", ui), "confirm_settings_restore", { token: "t1", ui }],
  ["rollbackSettingsRestore", (c) => c.rollbackSettingsRestore(), "rollback_settings_restore", {}],
  ["settingsBackupStatus", (c) => c.settingsBackupStatus(), "settings_backup_status", {}],
  ["createSettingsBackup", (c) => c.createSettingsBackup(ui), "create_settings_backup", { ui, beforeUpdate: false }],
  ["createSettingsBackup before an update", (c) => c.createSettingsBackup(ui, true), "create_settings_backup", { ui, beforeUpdate: true }],
  ["scheduleSettingsRestore", (c) => c.scheduleSettingsRestore("b1", ui), "schedule_settings_restore", { id: "b1", ui }],
  ["cancelSettingsRestore", (c) => c.cancelSettingsRestore(), "cancel_settings_restore", {}],
  ["settingsBackupPath", (c) => c.settingsBackupPath("b1"), "settings_backup_path", { id: "b1" }],
  ["telemetryStatus", (c) => c.telemetryStatus(), "telemetry_status", {}],
  ["setTelemetryEnabled", (c) => c.setTelemetryEnabled(true), "set_telemetry_enabled", { enabled: true }],
  ["listConnections", (c) => c.listConnections(), "list_connections", {}],
  ["saveConnection", (c) => c.saveConnection(config, null, ""), "save_connection", { config, password: null, sshSecret: "" }],
  ["deleteConnection", (c) => c.deleteConnection("c1"), "delete_connection", { id: "c1" }],
  ["testConnection", (c) => c.testConnection(config, "pw", null), "test_connection", { config, password: "pw", sshSecret: null }],
  ["connect", (c) => c.connect("c1"), "connect", { id: "c1" }],
  ["disconnect", (c) => c.disconnect("c1"), "disconnect", { id: "c1" }],
  ["trustHostKey", (c) => c.trustHostKey(key), "trust_host_key", { key }],
  ["loadSeries", (c) => c.loadSeries("c1"), "load_series", { id: "c1" }],
  ["runConsole", (c) => c.runConsole("c1", "select 1"), "run_console", { id: "c1", input: "select 1" }],
  ["cancelConsole", (c) => c.cancelConsole("c1"), "cancel_console", { id: "c1" }],
  ["loadView without parameters", (c) => c.loadView("c1", "locks"), "load_view", { id: "c1", view: "locks", params: null }],
  ["loadView with an empty object", (c) => c.loadView("c1", "keys", {}), "load_view", { id: "c1", view: "keys", params: {} }],
  ["queryLibrary", (c) => c.queryLibrary(), "query_library", {}],
  ["saveQuery", (c) => c.saveQuery(query), "save_query", { query }],
  ["deleteQuery", (c) => c.deleteQuery("q1"), "delete_query", { id: "q1" }],
  ["clearHistory", (c) => c.clearHistory("c1"), "clear_query_history", { id: "c1" }],
  ["importHistory", (c) => c.importHistory("c1", ["select 1"]), "import_query_history", { id: "c1", inputs: ["select 1"] }],
  [
    "organizeConnections",
    (c) => c.organizeConnections([{ id: "c1", group: null, order: 3 }]),
    "organize_connections",
    { entries: [{ id: "c1", group: null, order: 3 }] },
  ],
  [
    "exportResults",
    (c) => c.exportResults("csv", ["a"], [["1"]]),
    "export_results",
    { format: "csv", columns: ["a"], rows: [["1"]] },
  ],
  ["exportJson", (c) => c.exportJson({ a: 1 }), "export_json", { value: { a: 1 } }],
];

describe("BackendClient", () => {
  it.each(CALLS)("%s sends its command and arguments", async (_case, callMethod, command, args) => {
    const call = vi.fn().mockResolvedValue(null);
    await callMethod(createBackendClient(call));
    expect(call).toHaveBeenCalledTimes(1);
    expect(call).toHaveBeenCalledWith(command, args);
    // Exact keys: an extra or misspelt key would go to the back end unnoticed.
    expect(Object.keys(call.mock.calls[0]?.[1] as object).sort()).toEqual(Object.keys(args).sort());
  });

  it("has a case above for every method", () => {
    const client = createBackendClient(vi.fn());
    const covered = new Set(CALLS.map(([name]) => name.split(" ")[0]));
    expect(Object.keys(client).filter((method) => !covered.has(method))).toEqual([]);
  });

  it("yields the answer and passes a failure through unchanged", async () => {
    const answers = createBackendClient((name) =>
      name === "connect" ? rejectAsCommand("No such session") : Promise.resolve("/tmp/export.csv"),
    );
    await expect(answers.exportJson([])).resolves.toBe("/tmp/export.csv");
    await expect(answers.connect("c1")).rejects.toEqual({ message: "No such session", host_key: null });
  });
});
