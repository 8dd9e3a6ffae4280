import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { ConnectionConfig, HostKey, SessionInfo } from "../backend/types";
import { MemoryStorage } from "../testing/MemoryStorage";
import { sentCommands } from "../testing/fakeClient";
import { connection, renderFrame, sessionOf, testHost } from "../testing/renderFrame";
import type { ConnectionEditorProps } from "../editor/ConnectionEditor";

// The editor has tests of its own; this stand-in hands the frame what the editor does.
vi.mock("../editor/ConnectionEditor", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../editor/ConnectionEditor")>()),
  ConnectionEditor: ({ config, onSaved, onDelete }: ConnectionEditorProps) => (
    <div role="dialog" aria-label={config.id === "" ? "New connection" : "Edit connection"}>
      <span>{`${config.engine} ${config.host}:${config.port}`}</span>
      <button type="button" onClick={() => { onSaved({ ...config, id: config.id || "new-id", name: config.name || "new-db" }); }}>
        saved
      </button>
      <button type="button" onClick={() => void onDelete(config.id)}>
        delete
      </button>
    </div>
  ),
}));

const listOf = (...list: ConnectionConfig[]) => () => Promise.resolve(list);

function deferred<T>() {
  let resolve: (value: T) => void = () => undefined;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

const connectedIds = (call: Parameters<typeof sentCommands>[0]) =>
  call.mock.calls.filter(([name]) => name === "connect").map(([, args]) => args["id"]);

describe("MainFrame launch", () => {
  const list = listOf(
    connection("prod", { environment: "production" }),
    connection("local", { environment: "local" }),
    connection("stage", { environment: "staging" }),
    connection("dev", { environment: "development" }),
  );

  it("connects every connection but production with autoConnect safe", async () => {
    const { call } = renderFrame({ list_connections: list, connect: ({ id }) => Promise.resolve(sessionOf(String(id))) });
    await waitFor(() => {
      expect(connectedIds(call)).toEqual(["local", "stage", "dev"]);
    });
  });

  it("with autoConnect none and startup last, only opens and connects the last connection", async () => {
    const storage = new MemoryStorage({
      "tavolk.settings": JSON.stringify({ autoConnect: "none", startup: "last", lastConnection: "stage" }),
    });
    const { call } = renderFrame({ list_connections: list, connect: () => new Promise(() => undefined) }, { storage });
    expect(await screen.findByRole("heading", { name: "stage", level: 1 })).toBeTruthy();
    expect(connectedIds(call)).toEqual(["stage"]);
  });

  it("names each sidebar entry with its status, not only with the colour of its dot", async () => {
    renderFrame({ list_connections: list, connect: ({ id }) => Promise.resolve(sessionOf(String(id))) });
    const sidebar = within(await screen.findByRole("navigation", { name: "Connections" }));
    expect(await sidebar.findByRole("button", { name: "PostgreSQL local db.internal:5432 connected" })).toBeTruthy();
    expect(sidebar.getByRole("button", { name: "PostgreSQL prod db.internal:5432 not connected" })).toBeTruthy();
  });

  it("shows a failed list load in the toast and connects nothing", async () => {
    const { call } = renderFrame({ list_connections: () => rejectAsCommand("corrupt connection list: bad") });
    expect((await screen.findByRole("alert")).textContent).toBe("corrupt connection list: bad");
    expect(sentCommands(call)).toEqual(["list_connections"]);
  });
});

describe("MainFrame connect", () => {
  it("sends one connect for two fast requests, then keeps the flavour", async () => {
    const pending = deferred<SessionInfo>();
    const storage = new MemoryStorage({ "tavolk.flavors": '{"other":"MariaDB"}' });
    const { call } = renderFrame(
      {
        list_connections: listOf(connection("cache", { engine: "redis", environment: "production" })),
        connect: () => pending.promise,
      },
      { storage },
    );
    const card = await screen.findByRole("article", { name: "cache" });
    const connectButton = within(card).getByRole("button", { name: "Connect" });
    act(() => {
      connectButton.click();
      connectButton.click();
    });
    await act(async () => {
      pending.resolve(sessionOf("cache", "Valkey"));
      await pending.promise;
    });
    expect(connectedIds(call)).toEqual(["cache"]);
    expect(JSON.parse(storage.getItem("tavolk.flavors") ?? "")).toEqual({ other: "MariaDB", cache: "Valkey" });
    expect(within(card).getAllByRole("img", { name: "Valkey" }).length).toBeGreaterThan(0);
  });

  it("shows a failed connect on the card and keeps the offered host key out of the way", async () => {
    const key: HostKey = { host: "bastion", port: 22, algorithm: "ssh-ed25519", fingerprint: "SHA256:x", key: "AAA" };
    renderFrame({
      list_connections: listOf(connection("db", { environment: "production" })),
      connect: () => rejectAsCommand("bastion:22 is not a known SSH host yet.", key),
    });
    const card = await screen.findByRole("article", { name: "db" });
    fireEvent.click(within(card).getByRole("button", { name: "Connect" }));
    expect(await within(card).findByText("bastion:22 is not a known SSH host yet.")).toBeTruthy();
    const entry = screen.getByRole("button", { name: /^PostgreSQL db/ });
    expect(entry.querySelector(".status-dot")?.getAttribute("title")).toBe("error");
  });
});

describe("MainFrame host events and shortcuts", () => {
  it("opens and connects the connection a tray event names, and opens a new PostgreSQL editor", async () => {
    const { host, emit } = testHost();
    const { call } = renderFrame(
      {
        list_connections: listOf(connection("orders", { environment: "production" })),
        connect: ({ id }) => Promise.resolve(sessionOf(String(id))),
      },
      { host },
    );
    await screen.findByRole("article", { name: "orders" });
    act(() => {
      emit("tray:select-connection", "orders");
    });
    expect(await screen.findByRole("heading", { name: "orders", level: 1 })).toBeTruthy();
    expect(connectedIds(call)).toEqual(["orders"]);
    expect(await screen.findByText("PostgreSQL 15.4")).toBeTruthy();

    act(() => {
      emit("tray:new-connection");
    });
    const editor = await screen.findByRole("dialog", { name: "New connection" });
    expect(editor.textContent).toContain("postgres localhost:5432");
  });

  it("stops listening to host events when the frame goes away", async () => {
    const { host, listeners } = testHost();
    const { unmount } = renderFrame({ list_connections: listOf() }, { host });
    await waitFor(() => {
      expect(listeners.get("tray:select-connection")?.size).toBe(1);
    });
    unmount();
    await waitFor(() => {
      expect(listeners.get("tray:select-connection")?.size).toBe(0);
    });
  });

  it.each<[string, string, string]>([
    ["Ctrl+,", ",", "Settings"],
    ["Ctrl+1", "1", "Clarity across databases."],
  ])("%s shows its screen", async (_case, key, heading) => {
    renderFrame({ list_connections: listOf() });
    await screen.findByRole("heading", { name: "Clarity across databases." });
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    fireEvent.keyDown(window, { key, ctrlKey: true });
    expect(await screen.findByRole("heading", { name: heading, level: 1 })).toBeTruthy();
  });

  it.each<[string, string, string, string]>([
    ["Ctrl+,", "1", ",", "Settings"],
    ["Ctrl+1", ",", "1", "Clarity across databases."],
  ])("%s closes the palette as it shows its screen", async (_case, from, key, heading) => {
    renderFrame({ list_connections: listOf() });
    await screen.findByRole("heading", { name: "Clarity across databases." });
    fireEvent.keyDown(window, { key: from, ctrlKey: true });
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    await screen.findByRole("dialog", { name: "Search" });
    fireEvent.keyDown(window, { key, ctrlKey: true });
    expect(await screen.findByRole("heading", { name: heading, level: 1 })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "Search" })).toBeNull();
  });

  it("ignores shortcuts with Alt or without Command and Ctrl, and toggles the palette with Ctrl+K", async () => {
    renderFrame({ list_connections: listOf() });
    await screen.findByRole("heading", { name: "Clarity across databases." });
    fireEvent.keyDown(window, { key: "k" });
    fireEvent.keyDown(window, { key: "k", ctrlKey: true, altKey: true });
    expect(screen.queryByRole("dialog", { name: "Search" })).toBeNull();
    fireEvent.keyDown(window, { key: "K", metaKey: true });
    const palette = await screen.findByRole("dialog", { name: "Search" });
    await userEvent.type(within(palette).getByRole("combobox"), "sett");
    expect(within(palette).getAllByRole("option")[0]?.textContent).toContain("Settings");
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("heading", { name: "Settings", level: 1 })).toBeTruthy();
    expect(screen.queryByRole("dialog", { name: "Search" })).toBeNull();
  });
});

describe("MainFrame after the editor", () => {
  it("after a save closes the editor, reloads the list and connects the saved connection again", async () => {
    let lists = 0;
    const { call } = renderFrame({
      list_connections: () => {
        lists += 1;
        return Promise.resolve([connection("db", { environment: "production" })]);
      },
      connect: () => Promise.resolve(sessionOf("db")),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^PostgreSQL db/ }));
    await screen.findByText("PostgreSQL 15.4");
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.click(screen.getByRole("button", { name: "saved" }));
    expect(screen.queryByRole("dialog", { name: "Edit connection" })).toBeNull();
    // The back end closed the old session, so the frame connects once more.
    await waitFor(() => {
      expect(connectedIds(call)).toEqual(["db", "db"]);
    });
    expect(lists).toBe(2);
  });

  it("shows a new connection from the save's answer when the list does not load after it", async () => {
    let lists = 0;
    renderFrame({
      list_connections: () => {
        lists += 1;
        return lists === 1 ? Promise.resolve([connection("db")]) : rejectAsCommand("connections.json: permission denied");
      },
      connect: () => new Promise(() => undefined),
    });
    await screen.findByRole("button", { name: /^PostgreSQL db/ });
    fireEvent.click(screen.getByRole("button", { name: "New connection" }));
    fireEvent.click(await screen.findByRole("button", { name: "saved" }));
    expect((await screen.findByRole("alert")).textContent).toContain("connections.json: permission denied");
    expect(lists).toBe(2);
    // The screen of the saved connection, and its entry beside the others.
    expect(screen.getByRole("heading", { name: "new-db", level: 1 })).toBeTruthy();
    expect(screen.getByRole("button", { name: /^PostgreSQL new-db/ })).toBeTruthy();
    expect(screen.getByRole("button", { name: /^PostgreSQL db/ })).toBeTruthy();
  });

  it("shows the dashboard, not an empty canvas, when the open connection is no longer in the list", async () => {
    const lists = [[connection("db"), connection("other")], [connection("other")]];
    renderFrame({
      list_connections: () => Promise.resolve(lists.shift() ?? []),
      connect: () => new Promise(() => undefined),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^PostgreSQL db/ }));
    await screen.findByRole("heading", { name: "db", level: 1 });
    // Saved, and gone from the list that loads after the save (another window deleted it).
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.click(screen.getByRole("button", { name: "saved" }));
    expect(await screen.findByRole("heading", { name: "Dashboard", level: 1 })).toBeTruthy();
  });

  it("after a delete forgets the connection and returns to the dashboard", async () => {
    const lists = [[connection("db")], []];
    const { call } = renderFrame({
      list_connections: () => Promise.resolve(lists.shift() ?? []),
      connect: () => Promise.resolve(sessionOf("db")),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^PostgreSQL db/ }));
    await screen.findByRole("heading", { name: "db", level: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.click(screen.getByRole("button", { name: "delete" }));
    expect(await screen.findByRole("heading", { name: "Clarity across databases." })).toBeTruthy();
    expect(sentCommands(call)).toContain("delete_connection");
    expect(screen.queryByRole("dialog", { name: "Edit connection" })).toBeNull();
  });
});

describe("MainFrame when a view finds the server connection gone", () => {
  const lastOpened = () => new MemoryStorage({ "tavolk.settings": JSON.stringify({ autoConnect: "none", startup: "last", lastConnection: "orders" }) });
  const statusDot = () => document.querySelector(".sidebar .connection-entry .status-dot");

  it("no longer shows it connected, and Retry connects and loads the view again", async () => {
    let views = 0;
    const { call } = renderFrame(
      {
        list_connections: listOf(connection("orders")),
        connect: ({ id }) => Promise.resolve(sessionOf(String(id))),
        // The first load meets the lost connection; the engine has reopened it by the next.
        load_view: () => {
          views += 1;
          return views === 1
            ? rejectAsCommand("server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally")
            : new Promise(() => undefined);
        },
      },
      { storage: lastOpened() },
    );
    const retry = await screen.findByRole("button", { name: "Retry" });
    // The connect's error box, not the view's: the session is gone from the frame.
    expect(screen.queryByRole("navigation", { name: "PostgreSQL views" })).toBeNull();
    expect(retry.closest("[role=alert]")?.textContent).toContain("server closed the connection unexpectedly");
    expect(statusDot()?.getAttribute("title")).toBe("error");
    expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy();

    const before = sentCommands(call).length;
    await userEvent.click(retry);
    await waitFor(() => {
      expect(sentCommands(call).slice(before)).toEqual(expect.arrayContaining(["connect", "load_view"]));
    });
    expect(sentCommands(call).slice(before)[0]).toBe("connect");
    // Connected again: the tabs are back and the view is loading.
    expect(await screen.findByRole("navigation", { name: "PostgreSQL views" })).toBeTruthy();
    expect(statusDot()?.getAttribute("title")).toBe("connected");
  });

  it("keeps the session when a view fails for another reason", async () => {
    renderFrame(
      {
        list_connections: listOf(connection("orders")),
        connect: ({ id }) => Promise.resolve(sessionOf(String(id))),
        load_view: () => rejectAsCommand("permission denied for table orders"),
      },
      { storage: lastOpened() },
    );
    await screen.findByText("permission denied for table orders");
    expect(screen.getByRole("navigation", { name: "PostgreSQL views" })).toBeTruthy();
    expect(statusDot()?.getAttribute("title")).toBe("connected");
  });
});

describe("MainFrame toast", () => {
  it("sits in the canvas above the screen, not over it", async () => {
    renderFrame({ list_connections: () => rejectAsCommand("corrupt connection list: bad") });
    const toast = await screen.findByRole("alert");
    const canvas = document.querySelector("main.canvas");
    expect(toast.parentElement).toBe(canvas);
    expect(canvas?.firstElementChild).toBe(toast);
  });
});
