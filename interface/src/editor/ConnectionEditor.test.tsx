import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { ConnectionConfig, HostKey } from "../backend/types";
import { newConnectionConfig } from "../model/newConnection";
import { fakeBackendClient, type CommandAnswers } from "../testing/fakeClient";
import { connection } from "../testing/renderFrame";
import { deferred, renderView } from "../testing/renderView";
import { ConnectionEditor } from "./ConnectionEditor";

const key: HostKey = { host: "127.0.0.1", port: 2222, algorithm: "ssh-ed25519", fingerprint: "SHA256:xyz", key: "AAAAC3" };
const withSsh = connection("db", {
  name: "orders",
  host: "10.0.1.12",
  username: "postgres",
  tls: "disable",
  ssh: { host: "bastion", port: 22, username: "ops", auth: { method: "password" } },
});

function renderEditor(config: ConnectionConfig, answers: CommandAnswers = {}) {
  const { client, call } = fakeBackendClient(answers);
  const handlers = { onClose: vi.fn(), onSaved: vi.fn(), onDelete: vi.fn(() => Promise.resolve()) };
  renderView(<ConnectionEditor config={config} client={client} {...handlers} />);
  const dialog = screen.getByRole("dialog", { name: config.id === "" ? "New connection" : "Edit connection" });
  const submit = () => {
    // The dialog holds the form; it is not the form itself.
    fireEvent.submit(dialog.querySelector("form") as HTMLFormElement);
  };
  return { call, dialog, submit, ...handlers };
}

const argsOf = (call: ReturnType<typeof fakeBackendClient>["call"], name: string) =>
  call.mock.calls.filter(([command]) => command === name).map(([, args]) => args);

describe("saving", () => {
  it("keeps both stored secrets when the fields stay empty with SSH on, and hands the saved configuration on", async () => {
    const saved = { ...withSsh, name: "orders-2" };
    const { call, submit, onSaved } = renderEditor(withSsh, { save_connection: () => Promise.resolve(saved) });
    expect(screen.getByText("Leave secret fields empty to keep the saved values.")).toBeTruthy();
    expect(screen.getByLabelText("Password").getAttribute("placeholder")).toBe("unchanged");
    expect(screen.getByLabelText("SSH password").getAttribute("placeholder")).toBe("unchanged");
    submit();
    await waitFor(() => {
      expect(onSaved).toHaveBeenCalledWith(saved);
    });
    expect(argsOf(call, "save_connection")).toEqual([{ config: withSsh, password: null, sshSecret: null }]);
  });

  it("deletes the stored SSH secret when SSH is switched off", async () => {
    const { call, submit } = renderEditor(withSsh, { save_connection: ({ config }) => Promise.resolve(config) });
    fireEvent.click(screen.getByRole("switch", { name: /Connect through SSH/ }));
    expect(screen.getByLabelText("Host")).toBeTruthy();
    submit();
    await waitFor(() => {
      expect(argsOf(call, "save_connection")).toEqual([{ config: { ...withSsh, ssh: null }, password: null, sshSecret: "" }]);
    });
  });

  it("shows the back end's validation message unchanged and lets the user try again", async () => {
    const { submit } = renderEditor(withSsh, { save_connection: () => rejectAsCommand("invalid input: SSH username is required") });
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe("invalid input: SSH username is required");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Save" }).disabled).toBe(false);
    // Editing a field clears the line.
    fireEvent.change(screen.getByLabelText("SSH username"), { target: { value: "ops2" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says the keyring refused the password and what to do, with its own answer folded away", async () => {
    const answer = 'secret storage: Couldn\'t access platform secure storage: Object does not exist at path "/org/freedesktop/secrets/collection/login"';
    const { submit } = renderEditor(withSsh, { save_connection: () => rejectAsCommand(answer) });
    submit();
    const alert = await screen.findByRole("alert");
    expect(alert.querySelector(".result-text > span")?.textContent).toBe("The password could not be stored in the system keyring, so the connection was not saved.");
    expect(alert.querySelector(".result-advice")?.textContent).toMatch(/^The keyring is locked/);
    const detail = alert.querySelector("details");
    expect(detail?.open).toBe(false);
    expect(detail?.querySelector("summary")?.textContent).toBe("What the keyring answered");
    expect(detail?.querySelector("code")?.textContent).toBe(answer);
  });

  it("hands a delete to the frame at once, and shows its failure", async () => {
    const { onDelete } = renderEditor(withSsh);
    onDelete.mockReturnValueOnce(rejectAsCommand("could not delete"));
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(onDelete).toHaveBeenCalledWith("db");
    expect((await screen.findByRole("alert")).textContent).toBe("could not delete");
  });
});

describe("a new connection", () => {
  it("starts as PostgreSQL and keeps the name when MongoDB is chosen", () => {
    const { dialog } = renderEditor(newConnectionConfig("postgres"));
    expect(document.activeElement).toBe(screen.getByLabelText("Name"));
    expect(screen.getByRole("button", { name: "Save and connect" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Delete" })).toBeNull();
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "registry" } });
    // Each engine is named once: the mark beside its written name is not read out again.
    expect(within(dialog).getByRole("button", { name: "MySQL MariaDB, Percona" })).toBeTruthy();
    fireEvent.click(within(within(dialog).getByRole("group", { name: "Database" })).getByRole("button", { name: /MongoDB/ }));
    expect(screen.getByLabelText<HTMLInputElement>("Name").value).toBe("registry");
    expect(screen.getByLabelText<HTMLInputElement>("Port").value).toBe("27017");
    expect(screen.getByLabelText("Authentication database")).toBeTruthy();
    // MongoDB only ever reads: no Safe Mode switch.
    expect(screen.queryByRole("switch", { name: /Production Safe Mode/ })).toBeNull();
    expect(screen.getByText(/^MongoDB connections use a single host and port/)).toBeTruthy();
  });

  it("accepts SSH port 22 and refuses 0 and 65536 through the browser's range check", () => {
    renderEditor(newConnectionConfig("postgres"));
    fireEvent.click(screen.getByRole("switch", { name: /Connect through SSH/ }));
    const port = screen.getByLabelText<HTMLInputElement>("SSH port");
    expect(port.value).toBe("22");
    expect(port.checkValidity()).toBe(true);
    for (const value of ["0", "65536"]) {
      fireEvent.change(port, { target: { value } });
      expect(port.checkValidity()).toBe(false);
    }
    expect(screen.getByLabelText<HTMLInputElement>("Private key file").value).toBe("~/.ssh/id_ed25519");
    expect(screen.getByLabelText("Key passphrase").getAttribute("placeholder")).toBe("if the key has one");
  });
});

describe("Safe Mode", () => {
  it("stays on for a production MySQL connection when the confirmation is declined", () => {
    const confirm = vi.fn<(message?: string) => boolean>(() => false);
    vi.stubGlobal("confirm", confirm);
    renderEditor(connection("shop", { engine: "mysql", environment: "production", read_only: true, port: 3306 }));
    const safeMode = screen.getByRole<HTMLInputElement>("switch", { name: /Production Safe Mode/ });
    fireEvent.click(safeMode);
    expect(confirm).toHaveBeenCalledWith("Allow changes on this production connection? Queries can modify or delete data.");
    expect(safeMode.checked).toBe(true);
    confirm.mockReturnValue(true);
    fireEvent.click(safeMode);
    expect(safeMode.checked).toBe(false);
    expect(screen.getByText("Off for a production server. Tavolk could change data here.")).toBeTruthy();
    vi.unstubAllGlobals();
  });

  it("turns on with production and stays on back in staging", () => {
    renderEditor(connection("db", { read_only: false }));
    const safeMode = screen.getByRole<HTMLInputElement>("switch", { name: /Production Safe Mode/ });
    fireEvent.click(screen.getByRole("button", { name: "Production" }));
    expect(safeMode.checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Staging" }));
    expect(safeMode.checked).toBe(true);
  });
});

describe("testing", () => {
  it("asks to trust an unknown SSH server, then tests again by itself and succeeds", async () => {
    const answers = [
      () => rejectAsCommand("The SSH server's key is not known yet", key),
      () => Promise.resolve({ engine: "postgres", flavor: "PostgreSQL", version: "15.8" }),
    ];
    let tests = 0;
    const { call } = renderEditor(withSsh, {
      test_connection: () => answers[tests++]?.() ?? Promise.resolve(null),
      trust_host_key: () => Promise.resolve(null),
    });
    fireEvent.change(screen.getByLabelText("SSH password"), { target: { value: "secret" } });
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    const prompt = await screen.findByRole("alertdialog", { name: "Trust this SSH server?" });
    expect(prompt.textContent).toContain("First connection to 127.0.0.1:2222");
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(within(prompt).getByRole("button", { name: "Trust and connect" }));
    expect((await screen.findByRole("status")).textContent).toBe("Connected to PostgreSQL 15.8 through bastion");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(argsOf(call, "trust_host_key")).toEqual([{ key }]);
    expect(argsOf(call, "test_connection")).toEqual([
      { config: withSsh, password: null, sshSecret: "secret" },
      { config: withSsh, password: null, sshSecret: "secret" },
    ]);
  });

  it("gives focus to the prompt's Cancel when a test raises it, and back to Test connection when it goes", async () => {
    const answers = [
      () => rejectAsCommand("The SSH server's key is not known yet", key),
      () => rejectAsCommand("The SSH server's key is not known yet", key),
      () => Promise.resolve({ engine: "postgres", flavor: "PostgreSQL", version: "15.8" }),
    ];
    let tests = 0;
    renderEditor(withSsh, {
      test_connection: () => answers[tests++]?.() ?? Promise.resolve(null),
      trust_host_key: () => Promise.resolve(null),
    });
    const testButton = screen.getByRole("button", { name: "Test connection" });
    fireEvent.click(testButton);
    let prompt = await screen.findByRole("alertdialog", { name: "Trust this SSH server?" });
    expect(document.activeElement).toBe(within(prompt).getByRole("button", { name: "Cancel" }));
    fireEvent.click(within(prompt).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(testButton);

    fireEvent.click(testButton);
    prompt = await screen.findByRole("alertdialog", { name: "Trust this SSH server?" });
    fireEvent.click(within(prompt).getByRole("button", { name: "Trust and connect" }));
    expect((await screen.findByRole("status")).textContent).toBe("Connected to PostgreSQL 15.8 through bastion");
    expect(document.activeElement).toBe(testButton);
  });

  it("disables both actions while a test runs and sends no SSH secret without SSH", async () => {
    const answer = deferred<unknown>();
    const { call } = renderEditor(connection("db"), { test_connection: () => answer.promise });
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Testing…" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Save" }).disabled).toBe(true);
    await act(async () => {
      answer.reject({ message: "connection refused", host_key: null });
      await answer.promise.catch(() => undefined);
    });
    expect(screen.getByRole("alert").textContent).toBe("connection refused");
    expect(argsOf(call, "test_connection")[0]?.["sshSecret"]).toBeNull();
  });
});
