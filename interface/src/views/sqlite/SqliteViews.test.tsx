import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../../backend/errors";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { deferred, renderView } from "../../testing/renderView";
import { SqliteIndexes } from "./SqliteIndexes";
import { SqliteOverview } from "./SqliteOverview";
import { SqlitePragmas } from "./SqlitePragmas";
import { SqliteTables } from "./SqliteTables";

function renderScreen(Screen: typeof SqliteOverview, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient(answers);
  const onChooseView = vi.fn();
  renderView(<Screen client={client} connectionId="file" onChooseView={onChooseView} />);
  return { call, onChooseView };
}

describe("the SQLite overview", () => {
  it("warns about 20 MiB of free pages at 30 %, and says when sizes are unknown", async () => {
    const { onChooseView } = renderScreen(SqliteOverview, {
      load_view: () =>
        Promise.resolve({
          path: "/data/app.db",
          file_bytes: 70 * 1048576,
          modified_seconds: null,
          page_size: 4096,
          page_count: 17067,
          freelist_count: 5120,
          wal_bytes: null,
          journal_mode: "delete",
          tables: 4,
          indexes: 2,
          views: 1,
          triggers: 0,
          largest: [],
          sqlite_version: "3.40.1",
          auto_vacuum: "none",
          encoding: "UTF-8",
          user_version: 7,
          insights: [],
        }),
      load_series: () => new Promise(() => undefined),
    });
    const free = await screen.findByRole("group", { name: "Free pages" });
    expect(free.className).toContain("warning");
    expect(free.textContent).toContain("20.0MB");
    expect(free.textContent).toContain("30.0% of the file · 5,120 pages");
    expect(screen.getByRole("group", { name: "File" }).textContent).toContain("/data/app.db");
    expect(screen.getByRole("group", { name: "Write-ahead log" }).textContent).toBe("Write-ahead log—journal_mode delete");
    expect(screen.getByText("Sizes are not known: the file is too large to measure in a few seconds.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Tables →" }));
    expect(onChooseView).toHaveBeenCalledWith("tables");
  });
});

describe("SQLite tables", () => {
  it("shows a virtual table in shadow tables without a key, and a table without one as rowid", async () => {
    renderScreen(SqliteTables, {
      load_view: () =>
        Promise.resolve({
          tables: [
            { name: "docs", kind: "virtual", columns: 2, rows: null, bytes: null, primary_key: [], indexes: 0, foreign_keys: 0 },
            { name: "notes", kind: "table", columns: 3, rows: 10, rows_estimated: true, bytes: 8192, index_bytes: 0, unused_bytes: 2048, primary_key: [], indexes: 0, foreign_keys: 1 },
          ],
          analyzed: true,
          sizes_known: true,
        }),
    });
    const docs = (await screen.findByText("docs")).closest("tr") as HTMLElement;
    expect(within(docs).getByText("in shadow tables")).toBeTruthy();
    expect(within(docs).getByText("virtual").className).toContain("info");
    const notes = screen.getByText("notes").closest("tr") as HTMLElement;
    expect(within(notes).getByText("rowid").className).toContain("muted");
    expect(within(notes).getByText("estimated")).toBeTruthy();
    expect(within(notes).getByText("25.0%")).toBeTruthy();
    expect(screen.getByText("Row counts come from sqlite_stat1 where marked estimated, otherwise they are counted.")).toBeTruthy();
  });
});

describe("SQLite indexes", () => {
  it("offers quoted CREATE and DROP INDEX texts and explains a duplicate", async () => {
    renderScreen(SqliteIndexes, {
      load_view: () =>
        Promise.resolve({
          indexes: [
            { name: "orders by customer", table: "Orders", columns: ["customer id"], origin: "index", unique: false, partial: false, bytes: 4096, issue: "duplicate", covered_by: "orders_customer", sql: 'CREATE INDEX "orders by customer" ON "Orders"("customer id")' },
            { name: "sqlite_autoindex_Orders_1", table: "Orders", columns: ["id"], origin: "primary key", unique: true, partial: false, bytes: null, issue: null, covered_by: null, sql: null },
          ],
          unindexed_foreign_keys: [{ table: "order lines", columns: ["order id"], references: "Orders", rows: 12 }],
          sizes_known: true,
        }),
    });
    expect(await screen.findByText('CREATE INDEX "order lines_order id" ON "order lines" ("order id");')).toBeTruthy();
    expect(screen.getByText("→ Orders · 12 rows")).toBeTruthy();
    expect(screen.getByText("in the table")).toBeTruthy();
    expect(screen.getByText("primary key").className).toContain("good");
    const row = screen.getByText("orders by customer").closest("tr") as HTMLElement;
    expect(row.className).toContain("blocker");
    expect(within(row).getByText("duplicate")).toBeTruthy();
    fireEvent.click(row);
    expect(screen.getByText('Same columns as orders_customer. DROP INDEX "orders by customer" saves the space and the work on every write.')).toBeTruthy();
    fireEvent.click(screen.getByText("sqlite_autoindex_Orders_1"));
    expect(screen.getByText("Created by a primary key constraint in the table definition.")).toBeTruthy();
  });
});

describe("SQLite pragmas", () => {
  it("runs the quick check on the button only and keeps the pragmas on screen", async () => {
    const check = deferred<unknown>();
    const { call } = renderScreen(SqlitePragmas, {
      load_view: ({ params }) =>
        (params as { check?: boolean }).check === true
          ? check.promise
          : Promise.resolve({ pragmas: [{ name: "journal_mode", value: "wal", description: "how changes are written" }], check: null }),
    });
    expect(await screen.findByText("how changes are written")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Run quick check" }));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Checking…" }).disabled).toBe(true);
    check.resolve({ pragmas: [], check: ["ok"] });
    expect((await screen.findByText("No problems found.")).getAttribute("role")).toBe("status");
    expect(screen.getByText("how changes are written")).toBeTruthy();
    expect(call.mock.calls.filter(([name]) => name === "load_view").map(([, args]) => args["params"])).toEqual([{}, { check: true }]);
  });

  it("shows a failed check in an error box", async () => {
    renderScreen(SqlitePragmas, {
      load_view: ({ params }) =>
        (params as { check?: boolean }).check === true
          ? rejectAsCommand("query error: database disk image is malformed")
          : Promise.resolve({ pragmas: [], check: null }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Run quick check" }));
    await waitFor(() => {
      expect(screen.getByRole("alert").textContent).toContain("database disk image is malformed");
    });
  });
});
