import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { HostServicesContext } from "../backend/HostServicesContext";
import { rejectAsCommand } from "../backend/errors";
import type { ConnectionConfig, JsonValue, QueryHistory, QueryLibrary, SavedQuery } from "../backend/types";
import { MemoryStorage } from "../testing/MemoryStorage";
import { fakeBackendClient, sentCommands, type CommandAnswers } from "../testing/fakeClient";
import { connection, sessionOf, testHost } from "../testing/renderFrame";
import { ConsoleView } from "./ConsoleView";

const run = (input: string, rows: number): QueryHistory => ({
  id: `h-${input}`,
  connection_id: "c1",
  engine: "postgres",
  input,
  started_at: Date.UTC(2025, 0, 2, 3, 4),
  duration_ms: 12.5,
  success: true,
  rows,
  error: null,
});

const sqlAnswer = (rows: string[][]): JsonValue => ({
  statements: [{ columns: ["n"], rows, row_count: rows.length, truncated: false }],
  error: null,
  read_only: false,
  duration_ms: 1.25,
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

interface ConsoleSetup {
  config?: ConnectionConfig;
  storage?: MemoryStorage;
  library?: QueryLibrary;
}

function openConsole(
  answers: CommandAnswers = {},
  { config = connection("c1"), storage = new MemoryStorage(), library = { history: [], saved: [] } }: ConsoleSetup = {},
) {
  const { client, call } = fakeBackendClient({
    query_library: () => Promise.resolve(library),
    ...answers,
  });
  const { host } = testHost();
  const view = render(
    <HostServicesContext value={host}>
      <ConsoleView connection={config} session={sessionOf(config.id)} client={client} storage={storage} />
    </HostServicesContext>,
  );
  const editor = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: /^(SQL|CQL|Redis commands|MongoDB JSON command)$/ });
  return { ...view, call, storage, host, editor };
}

describe("ConsoleView", () => {
  it("starts from the stored draft, focused, and stores every change", async () => {
    const storage = new MemoryStorage({ "tavolk.console.draft.c1": JSON.stringify("SELECT 1") });
    const { editor } = openConsole({}, { storage });
    expect(editor().value).toBe("SELECT 1");
    expect(document.activeElement).toBe(editor());
    await userEvent.type(editor(), "0");
    expect(storage.getItem("tavolk.console.draft.c1")).toBe('"SELECT 10"');
  });

  it("imports the older local history once, then loads the library", async () => {
    const storage = new MemoryStorage({ "tavolk.console.history.c1": JSON.stringify(["SELECT 1", 5, "SELECT 2"]) });
    const { call } = openConsole({}, { storage });
    await waitFor(() => {
      expect(sentCommands(call)).toEqual(["import_query_history", "query_library"]);
    });
    expect(call).toHaveBeenCalledWith("import_query_history", { id: "c1", inputs: ["SELECT 1", "SELECT 2"] });
    expect(storage.getItem("tavolk.console.history.c1")).toBeNull();
  });

  it("keeps the older history when the import fails and shows why", async () => {
    const storage = new MemoryStorage({ "tavolk.console.history.c1": JSON.stringify(["SELECT 1"]) });
    openConsole({ import_query_history: () => rejectAsCommand("disk full") }, { storage });
    expect((await screen.findByRole("alert")).textContent).toBe("disk full");
    expect(storage.getItem("tavolk.console.history.c1")).toBe('["SELECT 1"]');
  });

  it("does nothing for Ctrl+Enter on blanks", async () => {
    const { call, editor } = openConsole();
    await userEvent.type(editor(), "   ");
    await userEvent.keyboard("{Control>}{Enter}{/Control}");
    expect(sentCommands(call)).not.toContain("run_console");
    expect(screen.getByRole("button", { name: /^Run/ })).toHaveProperty("disabled", true);
  });

  it("runs the trimmed input, shows the answer and reloads the history", async () => {
    const { call, editor } = openConsole({ run_console: () => Promise.resolve(sqlAnswer([["1"], ["2"]])) });
    await userEvent.type(editor(), "  SELECT n  ");
    await userEvent.keyboard("{Control>}{Enter}{/Control}");
    expect(await screen.findByText("2 rows")).toBeTruthy();
    expect(call).toHaveBeenCalledWith("run_console", { id: "c1", input: "SELECT n" });
    expect(screen.getByText("1 statement · 1.25 ms")).toBeTruthy();
    await waitFor(() => {
      expect(sentCommands(call).filter((name) => name === "query_library")).toHaveLength(2);
    });
    expect(document.activeElement).toBe(editor());
  });

  it("keeps the last output when a later run fails and shows the failure above it", async () => {
    let attempt = 0;
    const { editor } = openConsole({
      run_console: () => (++attempt === 1 ? Promise.resolve(sqlAnswer([["1"]])) : rejectAsCommand("not connected: c1")),
    });
    await userEvent.type(editor(), "SELECT 1");
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    expect(await screen.findByText("1 row")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    expect((await screen.findByRole("alert")).textContent).toBe("not connected: c1");
    expect(screen.getByText("1 row")).toBeTruthy();
  });

  it("offers Cancel while a PostgreSQL run waits and sends cancel_console", async () => {
    const answer = deferred<unknown>();
    const { call, editor } = openConsole({ run_console: () => answer.promise });
    await userEvent.type(editor(), "SELECT pg_sleep(30)");
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    await userEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(call).toHaveBeenCalledWith("cancel_console", { id: "c1" });
    await act(async () => {
      answer.resolve(sqlAnswer([]));
      await answer.promise;
    });
    expect(await screen.findByRole("button", { name: /^Run/ })).toBeTruthy();
  });

  it("shows Stop waiting for Cassandra and a disabled Running… for Redis", async () => {
    const waiting = deferred<unknown>();
    const cassandra = openConsole(
      { run_console: () => waiting.promise },
      { config: connection("cq", { engine: "cassandra" }) },
    );
    await userEvent.type(cassandra.editor(), "SELECT 1");
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    expect(await screen.findByRole("button", { name: "Stop waiting" })).toBeTruthy();
    cassandra.unmount();

    const redis = openConsole({ run_console: () => waiting.promise }, { config: connection("r", { engine: "redis" }) });
    await userEvent.type(redis.editor(), "GET a");
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    const running = await screen.findByRole("button", { name: /Running…/ });
    expect(running).toHaveProperty("disabled", true);
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
  });

  it("steps through this connection's history with Ctrl+Up and Ctrl+Down", async () => {
    const library: QueryLibrary = {
      history: [run("SELECT 3", 1), { ...run("other", 1), connection_id: "c2" }, run("SELECT 2", 1), run("SELECT 1", 1)],
      saved: [],
    };
    const { editor, call } = openConsole({}, { library });
    await waitFor(() => {
      expect(sentCommands(call)).toContain("query_library");
    });
    await userEvent.type(editor(), "draft");
    // Down while not browsing keeps what was typed.
    await userEvent.keyboard("{Control>}{ArrowDown}{/Control}");
    expect(editor().value).toBe("draft");
    const step = async (key: string, expected: string) => {
      await userEvent.keyboard(`{Control>}{${key}}{/Control}`);
      expect(editor().value).toBe(expected);
    };
    await step("ArrowUp", "SELECT 3");
    await step("ArrowUp", "SELECT 2");
    await step("ArrowUp", "SELECT 1");
    await step("ArrowUp", "SELECT 1");
    await step("ArrowDown", "SELECT 2");
    await step("ArrowDown", "SELECT 3");
    await step("ArrowDown", "");
  });

  it("indents with two blanks on Tab, replacing the selection", async () => {
    const { editor } = openConsole();
    await userEvent.type(editor(), "SELECT x");
    editor().setSelectionRange(6, 7);
    fireEvent.keyDown(editor(), { key: "Tab" });
    expect(editor().value).toBe("SELECT  x");
    expect(editor().selectionStart).toBe(8);
  });

  it("lists history entries with their outcome and clears them", async () => {
    const failed: QueryHistory = { ...run("SELEC 1", 0), id: "h-f", success: false, error: "syntax error" };
    const imported: QueryHistory = { ...run("SELECT old", 0), id: "h-i", started_at: 0 };
    const library: QueryLibrary = { history: [run("SELECT 2", 2048), failed, imported], saved: [] };
    const { call } = openConsole({}, { library });
    await userEvent.click(screen.getByRole("button", { name: "History" }));
    const panel = await screen.findByRole("region", { name: "History" });
    const when = new Date(Date.UTC(2025, 0, 2, 3, 4)).toLocaleString();
    expect(within(panel).getByText(`${when} · 12.5 ms · 2,048 rows`)).toBeTruthy();
    expect(within(panel).getByText(`${when} · 12.5 ms · Failed`)).toBeTruthy();
    expect(within(panel).getByText("syntax error")).toBeTruthy();
    expect(within(panel).getByText("Imported history")).toBeTruthy();

    await userEvent.type(within(panel).getByRole("searchbox", { name: "Search history" }), "old");
    expect(within(panel).getAllByRole("button", { name: /SELECT/ })).toHaveLength(1);

    await userEvent.click(within(panel).getByRole("button", { name: "Clear this history" }));
    await waitFor(() => {
      expect(call).toHaveBeenCalledWith("clear_query_history", { id: "c1" });
    });
  });

  it("saves a new query for this connection and opens the saved list", async () => {
    const stored: SavedQuery[] = [];
    const { call, editor } = openConsole({
      query_library: () => Promise.resolve({ history: [], saved: [...stored] }),
      save_query: ({ query }) => {
        stored.push({ ...(query as SavedQuery), id: "q1" });
        return Promise.resolve(null);
      },
    });
    await userEvent.type(editor(), "SELECT 42 ");
    await userEvent.click(screen.getByRole("button", { name: "Save query" }));
    const name = screen.getByRole("textbox", { name: "Query name" });
    expect(document.activeElement).toBe(name);
    await userEvent.type(name, "Answer");
    await userEvent.click(within(screen.getByRole("form", { name: "Save query" })).getByRole("button", { name: "Save query" }));
    expect(call).toHaveBeenCalledWith("save_query", {
      query: { id: "", name: "Answer", input: "SELECT 42 ", engine: "postgres", connection_id: "c1" },
    });
    const panel = await screen.findByRole("region", { name: "Saved queries" });
    expect(await within(panel).findByText("Answer")).toBeTruthy();
    expect(within(panel).getByText("This connection")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Query name" })).toBeNull();
  });

  it("cancels the save form on Escape and gives focus back to Save query", async () => {
    const { editor } = openConsole();
    await userEvent.type(editor(), "SELECT 1");
    await userEvent.click(screen.getByRole("button", { name: "Save query" }));
    await userEvent.click(screen.getByRole("checkbox", { name: /Available on all/ }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("form", { name: "Save query" })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Save query" }));
  });

  it("keeps the save form and shows the refusal when saving fails", async () => {
    const { editor } = openConsole({
      save_query: () => rejectAsCommand("invalid input: A name (up to 200 characters) and query text are required"),
    });
    await userEvent.type(editor(), "SELECT 1");
    await userEvent.click(screen.getByRole("button", { name: "Save query" }));
    await userEvent.type(screen.getByRole("textbox", { name: "Query name" }), "  ");
    await userEvent.click(within(screen.getByRole("form", { name: "Save query" })).getByRole("button", { name: "Save query" }));
    expect((await screen.findByRole("alert")).textContent).toMatch(/A name \(up to 200 characters\)/);
    expect(screen.getByRole("textbox", { name: "Query name" })).toBeTruthy();
  });

  it("lists shared queries of the engine, edits one as shared and deletes one", async () => {
    const library: QueryLibrary = {
      history: [],
      saved: [
        { id: "s1", name: "Top orders", input: "SELECT * FROM orders", engine: "postgres", connection_id: null },
        { id: "s2", name: "Redis thing", input: "GET a", engine: "redis", connection_id: null },
      ],
    };
    const { call, editor } = openConsole({}, { library });
    await userEvent.click(screen.getByRole("button", { name: "Saved" }));
    const panel = await screen.findByRole("region", { name: "Saved queries" });
    expect(await within(panel).findByText("All PostgreSQL connections")).toBeTruthy();
    expect(within(panel).queryByText("Redis thing")).toBeNull();

    await userEvent.click(within(panel).getByRole("button", { name: "Edit Top orders" }));
    expect(editor().value).toBe("SELECT * FROM orders");
    expect(screen.getByRole("textbox", { name: "Query name" })).toHaveProperty("value", "Top orders");
    expect(screen.getByRole("checkbox", { name: /Available on all PostgreSQL connections/ })).toHaveProperty("checked", true);
    await userEvent.click(screen.getByRole("button", { name: "Update query" }));
    expect(call).toHaveBeenCalledWith("save_query", {
      query: { id: "s1", name: "Top orders", input: "SELECT * FROM orders", engine: "postgres", connection_id: null },
    });

    await userEvent.click(within(await screen.findByRole("region", { name: "Saved queries" })).getByRole("button", { name: "Delete Top orders" }));
    await waitFor(() => {
      expect(call).toHaveBeenCalledWith("delete_query", { id: "s1" });
    });
  });

  it.each<[Partial<ConnectionConfig>, string]>([
    [{ read_only: true, environment: "production" }, "Safe Mode"],
    [{ engine: "mongodb" }, "Safe Mode"],
    [{ environment: "production" }, "Changes allowed on production"],
    [{ environment: "staging" }, "Changes allowed"],
  ])("shows the mode of %j", (fields, text) => {
    openConsole({}, { config: connection("c1", fields) });
    const header = screen.getByRole("heading", { name: "Console" }).parentElement;
    expect(header?.textContent).toBe(`Console${text === "Safe Mode" ? " Safe Mode" : text}`);
  });

  it("renders MongoDB documents and Redis replies with their own renderers", async () => {
    const mongo = openConsole(
      { run_console: () => Promise.resolve({ documents: [{ a: 1 }, { b: 2 }], truncated: true, duration_ms: 3, read_only: true }) },
      { config: connection("m", { engine: "mongodb" }) },
    );
    await userEvent.type(mongo.editor(), "{{}");
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    expect(await screen.findByText("2 documents+")).toBeTruthy();
    // The console has no next page: its find takes skip.
    expect(screen.getByText("Results are limited. Use skip, a filter or a projection to inspect more.")).toBeTruthy();
    mongo.unmount();

    const redis = openConsole(
      {
        run_console: () =>
          Promise.resolve({ results: [{ command: "GET a", duration_ms: 0.5, reply: { type: "nil" } }], read_only: false }),
      },
      { config: connection("r", { engine: "redis" }) },
    );
    await userEvent.type(redis.editor(), "GET a");
    await userEvent.click(screen.getByRole("button", { name: /^Run/ }));
    expect(await screen.findByText("(nil)")).toBeTruthy();
    expect(screen.getByText("› GET a")).toBeTruthy();
  });
});
