import { describe, expect, it } from "vitest";
import type { ConnectionConfig, SshConfig } from "../backend/types";
import { newConnectionConfig } from "../model/newConnection";
import {
  PRODUCTION_NOTE,
  chooseEngine,
  chooseEnvironment,
  chooseSshMethod,
  engineNotes,
  failureLine,
  portFromField,
  refusedInPortField,
  safeModeLine,
  secretsForSave,
  secretsForTest,
  sshWhenSwitchedOn,
  testSuccessText,
} from "./editorModel";

const ssh: SshConfig = { host: "bastion", port: 22, username: "ops", auth: { method: "password" } };
const postgres = (fields: Partial<ConnectionConfig> = {}): ConnectionConfig => ({ ...newConnectionConfig("postgres"), id: "c1", name: "orders", ...fields });

describe("choosing an engine", () => {
  it("keeps the name typed so far and takes MongoDB's port and read-only default", () => {
    const next = chooseEngine({ ...newConnectionConfig("postgres"), name: "registry", environment: "staging" }, "mongodb");
    expect(next).toMatchObject({ name: "registry", environment: "staging", engine: "mongodb", port: 27017, read_only: true, username: null });
  });

  it.each<[string, Partial<ConnectionConfig>, "sqlite" | "mysql" | "vector", boolean]>([
    ["production", { environment: "production" }, "mysql", true],
    ["already read-only", { read_only: true }, "sqlite", true],
    ["an always read-only engine", {}, "vector", true],
    ["none of these", {}, "sqlite", false],
  ])("makes the new engine read-only for %s", (_case, fields, engine, readOnly) => {
    expect(chooseEngine({ ...newConnectionConfig("postgres"), ...fields }, engine).read_only).toBe(readOnly);
  });

  it("keeps group and order and gives file engines a path and no host", () => {
    const next = chooseEngine({ ...newConnectionConfig("redis"), group: "Payments", order: 3 }, "sqlite");
    expect(next).toMatchObject({ group: "Payments", order: 3, host: "", port: 0, path: "", tls: "disable" });
  });
});

describe("environment and Safe Mode", () => {
  it("turns Safe Mode on for production and leaves it on when moving back to staging", () => {
    const production = chooseEnvironment(postgres(), "production");
    expect(production.read_only).toBe(true);
    expect(chooseEnvironment(production, "staging").read_only).toBe(true);
    expect(chooseEnvironment(postgres({ read_only: false }), "development").read_only).toBe(false);
  });

  it.each<[Partial<ConnectionConfig>, string]>([
    [{ read_only: true }, "Read-only: Tavolk will not change data on this server."],
    [{ read_only: true, engine: "sqlite" }, "Read-only: Tavolk will not change data in this file."],
    [{ read_only: false, environment: "production" }, "Off for a production server. Tavolk could change data here."],
    [{ read_only: false }, "Off: allow changes from Tavolk."],
  ])("reads the Safe Mode line of %j as %s", (fields, line) => {
    expect(safeModeLine(postgres(fields))).toBe(line);
  });
});

describe("secrets", () => {
  it.each<[string, ConnectionConfig, string, string, [string | null, string | null], [string | null, string | null]]>([
    ["empty fields with SSH on", postgres({ ssh }), "", "", [null, null], [null, null]],
    ["empty fields with SSH off", postgres(), "", "", [null, ""], [null, null]],
    ["SSH switched off with a secret typed", postgres({ ssh: null }), "", "hunter2", [null, ""], [null, null]],
    ["typed secrets with SSH on", postgres({ ssh }), "pw", "phrase", ["pw", "phrase"], ["pw", "phrase"]],
    ["a file engine", { ...newConnectionConfig("sqlite"), path: "a.db", ssh }, "", "", [null, ""], [null, null]],
  ])("sends for %s: save %j, test %j", (_case, config, password, sshSecret, save, test) => {
    const saved = secretsForSave(config, password, sshSecret);
    const tested = secretsForTest(config, password, sshSecret);
    expect([saved.password, saved.sshSecret]).toEqual(save);
    expect([tested.password, tested.sshSecret]).toEqual(test);
  });
});

describe("SSH settings", () => {
  it("starts from the defaults, or from the connection's saved SSH settings", () => {
    expect(sshWhenSwitchedOn(null)).toEqual({ host: "", port: 22, username: "", auth: { method: "key", path: "~/.ssh/id_ed25519" } });
    expect(sshWhenSwitchedOn(ssh)).toBe(ssh);
  });

  it.each<[SshConfig["auth"], SshConfig["auth"]["method"], SshConfig["auth"]]>([
    [{ method: "key", path: "~/.ssh/deploy" }, "key", { method: "key", path: "~/.ssh/deploy" }],
    [{ method: "agent" }, "key", { method: "key", path: "~/.ssh/id_ed25519" }],
    [{ method: "key", path: "~/.ssh/deploy" }, "password", { method: "password" }],
  ])("switches %j to %s", (auth, method, next) => {
    expect(chooseSshMethod(auth, method)).toEqual(next);
  });
});

describe("texts", () => {
  it.each<[ConnectionConfig, string]>([
    [postgres(), "Connected to PostgreSQL 15.4"],
    [postgres({ ssh }), "Connected to PostgreSQL 15.4 through bastion"],
    [{ ...newConnectionConfig("vector"), path: "a.tvec" }, "Opened a PostgreSQL database, 15.4"],
  ])("reads a successful test of %j as %s", (config, text) => {
    expect(testSuccessText(config, { engine: config.engine, flavor: "PostgreSQL", version: "15.4" })).toBe(text);
  });

  it("puts SQL Server's note first, then the production warning, then the others", () => {
    expect(engineNotes({ ...newConnectionConfig("sqlserver"), environment: "production" })[1]).toBe(PRODUCTION_NOTE);
    const qdrant = engineNotes({ ...newConnectionConfig("qdrant"), environment: "production" });
    expect(qdrant[0]).toBe(PRODUCTION_NOTE);
    expect(qdrant[1]).toMatch(/^REST port 6333/);
    expect(engineNotes({ ...newConnectionConfig("sqlite"), environment: "production" })).toEqual([]);
    expect(engineNotes(postgres())).toEqual([]);
  });
});

describe("the port fields", () => {
  it.each<[string, number, number]>([
    ["5432", 5432, 5432],
    // The browser reads 1e3 as 1000 and lets it through its range check.
    ["1e3", 1000, 1000],
    ["", Number.NaN, 0],
    ["1.5", 1.5, 0],
    ["-1", -1, 0],
    ["70000", 70000, 70000],
  ])("%j (the field's number %d) sends %d", (text, valueAsNumber, port) => {
    expect(portFromField(text, valueAsNumber)).toBe(port);
  });

  it.each<[string, boolean, boolean]>([
    ["7", false, false],
    ["e", false, true],
    ["E", false, true],
    ["+", false, true],
    ["-", false, true],
    [".", false, true],
    ["Backspace", false, false],
    ["ArrowUp", false, false],
    ["v", true, false],
  ])("key %j with a modifier %s is refused: %s", (key, withModifier, refused) => {
    expect(refusedInPortField(key, withModifier)).toBe(refused);
  });
});

describe("failureLine", () => {
  const dbus = 'secret storage: Couldn\'t access platform secure storage: Object does not exist at path "/org/freedesktop/secrets/collection/login"';
  const refused = "secret storage: Platform secure storage failure: The secret was rejected";
  it.each([
    [dbus, "save", "The password could not be stored in the system keyring, so the connection was not saved.", /^The keyring is locked, or there is no login keyring yet\. Unlock it, or create one .* then save again\.$/, dbus],
    [dbus, "test", "The saved password could not be read from the system keyring.", /Unlock it, then test again\.$/, dbus],
    [dbus, "delete", "The password could not be removed from the system keyring, so the connection was not deleted.", /Unlock it, then delete again\.$/, dbus],
    [refused, "save", "The password could not be stored in the system keyring, so the connection was not saved.", /^The keyring refused it\. Save again/, refused],
    [
      "secret storage: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars",
      "save",
      "The password is too long for the system keyring, so the connection was not saved.",
      /^Shorten it, then save again\.$/,
      "secret storage: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars",
    ],
  ] as const)("%s while it runs %s", (message, action, text, advice, detail) => {
    const line = failureLine(message, action);
    expect(line.text).toBe(text);
    expect(line.advice).toMatch(advice);
    expect(line.detail).toBe(detail);
  });

  it.each([
    // Already a sentence that says what to do.
    [
      "secret storage: Could not save the connection, and the system password store could not restore every previous credential. Unlock the password store and check the connection's passwords before retrying.",
      "Could not save the connection, and the system password store could not restore every previous credential. Unlock the password store and check the connection's passwords before retrying.",
    ],
    ["invalid input: Name is required", "invalid input: Name is required"],
    ["connection refused (os error 111)", "connection refused (os error 111)"],
  ])("%s stays as it is", (message, text) => {
    expect(failureLine(message, "save")).toEqual({ text });
  });
});
