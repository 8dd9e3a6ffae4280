import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ConnectionConfig, HostKey, SessionInfo } from "../backend/types";
import { sentCommands, fakeBackendClient, type CommandAnswers } from "../testing/fakeClient";
import { connection, renderFrame, sessionOf } from "../testing/renderFrame";
import { renderView } from "../testing/renderView";
import { ConnectionScreen, type ConnectionScreenProps } from "./ConnectionScreen";

const key: HostKey = { host: "bastion", port: 2222, algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", key: "AAAA" };

function renderScreen(props: Partial<ConnectionScreenProps> & { config: ConnectionConfig }, answers: CommandAnswers = {}) {
  const { client, call } = fakeBackendClient(answers);
  const actions = { onChooseView: vi.fn(), onConnect: vi.fn(), onDisconnect: vi.fn(), onEdit: vi.fn() };
  renderView(
    <ConnectionScreen session={undefined} connecting={false} error={undefined} hostKey={undefined} view="overview" client={client} {...actions} {...props} />,
  );
  return { call, ...actions };
}

const sshConfig = connection("db", {
  host: "10.0.1.12",
  port: 5433,
  ssh: { host: "bastion", port: 2222, username: "ops", auth: { method: "agent" } },
});

describe("the connection screen body", () => {
  it.each<[string, ConnectionConfig, string]>([
    ["the tunnel for a connection with SSH", sshConfig, "Opening an SSH tunnel through bastion…"],
    ["host and port", connection("db", { host: "db.internal", port: 5432 }), "Connecting to db.internal:5432…"],
    ["the file for SQLite", connection("notes", { engine: "sqlite", path: "/home/me/data/app.db" }), "Opening app.db…"],
  ])("says it is opening %s while connecting", (_case, config, text) => {
    renderScreen({ config, connecting: true });
    expect(screen.getByRole("status").textContent).toBe(text);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Connecting…" }).disabled).toBe(true);
  });

  it("shows the host-key prompt without Cancel, trusts the key as it came and connects again", async () => {
    const { call, onConnect } = renderScreen({ config: sshConfig, error: "unknown host key", hostKey: key }, { trust_host_key: () => Promise.resolve(null) });
    const prompt = screen.getByRole("alertdialog", { name: "Trust this SSH server?" });
    expect(prompt.textContent).toContain("First connection to bastion:2222");
    expect(prompt.textContent).toContain("SHA256:abc");
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(screen.queryByText("unknown host key")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Trust and connect" }));
    await waitFor(() => {
      expect(onConnect).toHaveBeenCalledTimes(1);
    });
    expect(call).toHaveBeenCalledWith("trust_host_key", { key });
  });

  it("keeps the prompt with the failure text when trusting fails", async () => {
    const { onConnect } = renderScreen(
      { config: sshConfig, hostKey: key },
      { trust_host_key: () => Promise.reject(new Error("could not write known_hosts")) },
    );
    fireEvent.click(screen.getByRole("button", { name: "Trust and connect" }));
    expect(await screen.findByText("could not write known_hosts")).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Trust and connect" }).disabled).toBe(false);
    expect(onConnect).not.toHaveBeenCalled();
  });

  it("shows the last error with Retry, and the SSH and Safe Mode badges", () => {
    const { onConnect } = renderScreen({ config: { ...sshConfig, read_only: true }, error: "connection refused" });
    expect(screen.getByRole("alert").textContent).toContain("connection refused");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(onConnect).toHaveBeenCalledTimes(1);
    expect(screen.getByTitle("Through an SSH tunnel to bastion; the database is 10.0.1.12:5433 from there").textContent).toBe(" via bastion");
    expect(screen.getByTitle("Production Safe Mode: read-only").textContent).toBe(" Safe Mode");
  });

  it("shows the session's tabs in order, the active one as the current page", () => {
    const session: SessionInfo = sessionOf("db", "PostgreSQL", [
      { id: "overview", title: "Overview" },
      { id: "locks", title: "Locks" },
      { id: "console", title: "Console" },
    ]);
    const { onChooseView } = renderScreen({ config: connection("db"), session, view: "locks" }, { load_view: () => new Promise(() => undefined) });
    const tabs = screen.getByRole("navigation", { name: "PostgreSQL views" });
    expect([...tabs.querySelectorAll("button")].map((tab) => [tab.textContent, tab.getAttribute("aria-current")])).toEqual([
      ["Overview", null],
      ["Locks", "page"],
      ["Console", null],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Overview" }));
    expect(onChooseView).toHaveBeenCalledWith("overview");
    expect(screen.getByText("PostgreSQL 15.4")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Disconnect" })).toBeTruthy();
  });
});

describe("the connection screen in the frame", () => {
  it("opens a session without views on the overview and loads it", async () => {
    const { call } = renderFrame({
      list_connections: () => Promise.resolve([connection("db", { environment: "production" })]),
      connect: () => Promise.resolve(sessionOf("db", "PostgreSQL", [])),
      load_view: () => new Promise(() => undefined),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^PostgreSQL db/ }));
    await waitFor(() => {
      expect(call).toHaveBeenCalledWith("load_view", { id: "db", view: "overview", params: {} });
    });
    expect(sentCommands(call)).toContain("load_series");
  });

  it("gives focus to the tab of the view that a view's own link opened", async () => {
    const overview = {
      path: "/data/app.db", file_bytes: 8192, modified_seconds: null, page_size: 4096, page_count: 2, freelist_count: 0,
      wal_bytes: null, journal_mode: "delete", tables: 1, indexes: 0, views: 0, triggers: 0, largest: [],
      sqlite_version: "3.40.1", auto_vacuum: "none", encoding: "UTF-8", user_version: 0, insights: [],
    };
    const session: SessionInfo = {
      connection_id: "notes",
      server: { engine: "sqlite", flavor: "SQLite", version: "3.40.1" },
      views: [{ id: "overview", title: "Overview" }, { id: "tables", title: "Tables" }],
      read_only: false,
    };
    renderFrame({
      list_connections: () => Promise.resolve([connection("notes", { engine: "sqlite", path: "/data/app.db" })]),
      connect: () => Promise.resolve(session),
      load_view: ({ view }) => (view === "overview" ? Promise.resolve(overview) : new Promise(() => undefined)),
      load_series: () => new Promise(() => undefined),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^SQLite notes/ }));
    const link = await screen.findByRole("button", { name: "Tables →" });
    link.focus();
    fireEvent.click(link);
    const tab = screen.getByRole("button", { name: "Tables" });
    expect(tab.getAttribute("aria-current")).toBe("page");
    expect(document.activeElement).toBe(tab);
  });
});
