import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { JsonValue, Series } from "../../backend/types";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { PostgresIndexes } from "./PostgresIndexes";
import { PostgresLocks } from "./PostgresLocks";
import { PostgresOverview } from "./PostgresOverview";
import { PostgresQueries } from "./PostgresQueries";
import { PostgresSessions } from "./PostgresSessions";
import { PostgresTables } from "./PostgresTables";

function renderScreen(Screen: typeof PostgresOverview, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient(answers);
  const onChooseView = vi.fn();
  renderView(<Screen client={client} connectionId="c1" onChooseView={onChooseView} />);
  return { call, onChooseView };
}

const views = (call: ReturnType<typeof fakeBackendClient>["call"]) =>
  call.mock.calls.filter(([name]) => name === "load_view").map(([, args]) => args);

/** The key-figure card of that label (a panel may carry the same name). */
const card = (label: string) => {
  const found = screen.getAllByRole("group", { name: label }).find((region) => region.classList.contains("kpi-card"));
  if (found === undefined) throw new Error(`no card ${label}`);
  return found;
};

const overview = (fields: Record<string, JsonValue> = {}) => ({
  database: "shop",
  database_size_bytes: 1048576,
  uptime_seconds: 7200,
  connections: { total: 40, max: 50, active: 3, idle: 30, idle_in_transaction: 7, waiting_on_locks: 1, blocked: 1 },
  cache_hit_ratio: 0.9995,
  commits: 123456,
  rollbacks: 2,
  deadlocks: 0,
  temp_bytes: 0,
  longest_transaction_seconds: 125,
  insights: [],
  ...fields,
});

describe("the PostgreSQL overview", () => {
  it("falls back to the report's cache hits before any series, and tones the cards", async () => {
    const { onChooseView } = renderScreen(PostgresOverview, {
      load_view: () => Promise.resolve(overview()),
      load_series: () => new Promise(() => undefined),
    });
    await screen.findByRole("group", { name: "Transactions" });
    expect(card("Transactions").textContent).toContain("—/s");
    expect(card("Transactions").textContent).toContain("123,456 commits since stats reset");
    expect(card("Cache hits").textContent).toContain("99.95%");
    expect(card("Connections").className).toContain("warning");
    expect(card("Connections").textContent).toContain("40 / 50");
    expect(card("Blocked").textContent).toContain("1 session");
    expect(card("Blocked").className).toContain("critical");
    expect(card("Blocked").textContent).toContain("longest transaction 2m 5s");
    expect(screen.getByText("Collecting… the first points appear within a few seconds.")).toBeTruthy();
    expect(screen.getByRole("img", { name: "40 of 50 in use" })).toBeTruthy();
    fireEvent.click(within(card("Blocked")).getByRole("button", { name: "Locks →" }));
    expect(onChooseView).toHaveBeenCalledWith("locks");
  });

  it("takes the cache hits of the last 5 minutes from the series and shows no blocking", async () => {
    const series: Series = {
      interval_seconds: 5,
      times: [1, 2],
      values: { "blocks.hit": [90, 90], "blocks.read": [10, 10], "transactions.commits": [null, 12.34] },
    };
    renderScreen(PostgresOverview, {
      load_view: () => Promise.resolve(overview({ connections: { total: 1, max: 100, blocked: 0 }, longest_transaction_seconds: null })),
      load_series: () => Promise.resolve(series),
    });
    await waitFor(() => {
      expect(card("Cache hits").textContent).toContain("90.0%");
    });
    expect(card("Cache hits").className).toContain("warning");
    expect(card("Transactions").textContent).toContain("12/s");
    expect(card("Blocked").textContent).toContain("0 sessions");
    expect(card("Blocked").className).not.toContain("critical");
    expect(card("Blocked").textContent).toContain("no open transactions");
  });
});

describe("PostgreSQL sessions", () => {
  it("says no background processes, shows who blocks whom, and reloads with them on the toggle", async () => {
    const { call } = renderScreen(PostgresSessions, {
      load_view: () =>
        Promise.resolve({
          sessions: [
            { pid: 11, application: "app", user: "u", client: "10.0.0.1", backend_type: "client backend", state: "active", blocking: [12], blocked_by: [], query: "<b>UPDATE</b> t SET a = 1" },
            { pid: 12, application: "", user: null, client: null, backend_type: "client backend", state: null, blocking: [], blocked_by: [11], query: null },
          ],
        }),
      load_series: () => new Promise(() => undefined),
    });
    expect((await screen.findByRole("group", { name: "Client sessions" })).textContent).toContain("no background processes shown");
    expect(screen.getByText("blocking 12").className).toContain("warning");
    expect(screen.getByText("blocked by 11").className).toContain("critical");
    const rows = screen.getAllByRole("row").filter((row) => row.classList.contains("openable"));
    expect(rows.map((row) => row.className)).toEqual(["openable blocker", "openable blocked"]);
    expect(within(rows[1] as HTMLElement).getByText("—", { selector: ".pill" }).className).toContain("state-none");
    fireEvent.click(rows[1] as HTMLElement);
    expect(screen.getByText("(no query)")).toBeTruthy();
    // The query is text, markup and all.
    expect(screen.getAllByText("<b>UPDATE</b> t SET a = 1").length).toBeGreaterThan(0);
    expect(screen.getByText("2 of 2 sessions · refreshes every 5 seconds · click a row for the full query")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Background processes" }));
    await waitFor(() => {
      expect(views(call).at(-1)).toEqual({ id: "c1", view: "sessions", params: { all: true } });
    });
  });
});

describe("PostgreSQL locks", () => {
  it("counts one wait chain with its waiters, draws the tree and names a prepared transaction", async () => {
    renderScreen(PostgresLocks, {
      load_view: () =>
        Promise.resolve({
          summary: { total: 5, waiting: 2, access_exclusive: 1, hidden: 3 },
          tree: [
            {
              pid: 100,
              application: "migrate",
              state: "idle in transaction",
              waiting_for: null,
              transaction_seconds: 65,
              query: "LOCK   TABLE\n orders",
              waiters: [
                { pid: 101, application: "api", state: "active", waiting_for: "AccessShareLock on orders", wait_seconds: 4, query: "SELECT 1", waiters: [{ pid: 102, application: "", waiters: [] }] },
                { pid: 103, application: "worker", waiting_for: "RowExclusiveLock on orders", wait_seconds: 2, waiters: [] },
              ],
            },
          ],
          locks: [{ pid: null, application: "", mode: "RowExclusiveLock", target: "orders", lock_type: "relation", relation: "orders", granted: true }],
        }),
    });
    await screen.findByRole("list", { name: "Wait chains" });
    const chains = card("Wait chains");
    expect(chains.textContent).toContain("1");
    expect(chains.className).toContain("warning");
    expect(chains.textContent).toContain("3 processes stuck behind them");
    expect(card("Locks held").textContent).toContain("3 transaction ID locks hidden");
    const tree = screen.getByRole("list", { name: "Wait chains" });
    expect(within(tree).getByText("blocking")).toBeTruthy();
    expect(within(tree).getByText("transaction open 1m 5s")).toBeTruthy();
    expect(within(tree).getByText("waits 4s for AccessShareLock on orders")).toBeTruthy();
    expect(within(tree).getByText("LOCK TABLE orders")).toBeTruthy();
    expect(screen.getByRole("cell", { name: "prepared" })).toBeTruthy();
  });
});

describe("PostgreSQL queries", () => {
  const statement = (query: string, total: number) => ({ query, queryid: query, user: "app", calls: 2, total_ms: total, mean_ms: total / 2, share: total / 100, rows: 5, read_bytes: 0, temp_bytes: 0 });

  it("sends the chosen sort and shows the statements in the order received", async () => {
    const { call } = renderScreen(PostgresQueries, {
      load_view: ({ params }) =>
        Promise.resolve({
          sort: (params as { sort: string }).sort,
          statements: [statement("SELECT small", 10), statement("SELECT big", 60)],
          total_ms: 70,
          total_calls: 4,
          tracked: 9,
          stats_reset_seconds: null,
        }),
    });
    await screen.findByRole("group", { name: "Top statement" });
    expect(views(call)[0]).toEqual({ id: "c1", view: "queries", params: { sort: "total" } });
    expect(card("Top statement").className).toContain("warning");
    fireEvent.click(screen.getByRole("button", { name: "Temp files" }));
    await waitFor(() => {
      expect(views(call).at(-1)).toEqual({ id: "c1", view: "queries", params: { sort: "temp" } });
    });
    await screen.findByRole("button", { name: "Temp files", pressed: true });
    const statements = screen.getAllByRole<HTMLTableRowElement>("row").filter((row) => row.classList.contains("openable"));
    expect(statements.map((row) => row.cells[0]?.textContent)).toEqual(["SELECT small", "SELECT big"]);
    expect(screen.getByText(/^Top 2 of 9 statements from pg_stat_statements in this database · refreshes every 10 seconds/)).toBeTruthy();
  });
});

describe("PostgreSQL indexes", () => {
  it("shows a duplicate index's finding and the quoted DROP statement", async () => {
    renderScreen(PostgresIndexes, {
      load_view: () =>
        Promise.resolve({
          indexes: [
            { schema: "Shop", table: "orders", name: "orders_ref_dup", definition: "CREATE INDEX orders_ref_dup ON \"Shop\".orders USING btree (ref)", method: "btree", size_bytes: 8192, scans: 0, issue: "duplicate", covered_by: "orders_ref" },
            { schema: "Shop", table: "orders", name: "orders_ref", definition: "CREATE INDEX orders_ref ON \"Shop\".orders USING btree (ref)", method: "btree", size_bytes: 8192, scans: 0, issue: "unused", covered_by: null },
          ],
          unindexed_foreign_keys: [{ constraint: "fk", table: '"Shop".lines', columns: ["Order"], references: '"Shop".orders', table_rows: 20000 }],
        }),
    });
    expect((await screen.findByRole("group", { name: "To review" })).textContent).toContain("16.0 kB could be freed");
    expect(card("Foreign keys without index").className).toContain("warning");
    expect(screen.getByText('CREATE INDEX CONCURRENTLY ON "Shop".lines ("Order");')).toBeTruthy();
    const row = screen.getAllByRole("row").find((each) => each.dataset["rowKey"] === "Shop.orders_ref_dup");
    expect(row?.className).toContain("blocker");
    fireEvent.click(row as HTMLElement);
    expect(screen.getByText("It has the same columns as orders_ref, which already serves every query this one could.")).toBeTruthy();
    expect(screen.getByText('DROP INDEX CONCURRENTLY "Shop".orders_ref_dup;')).toBeTruthy();
  });
});

describe("PostgreSQL tables", () => {
  const table = (name: string, totalBytes: number) => ({
    schema: "public", name, rows: 10, dead_rows: 0, total_bytes: totalBytes, table_bytes: totalBytes, index_bytes: 0, toast_bytes: 0,
    has_primary_key: true, seq_scans: 1, seq_rows_read: 10, index_scans: 2, inserts: 1, updates: 0, deletes: 0, hot_updates: 0,
    modified_since_analyze: 0, last_vacuum_seconds: null, last_analyze_seconds: 60, vacuum_count: 0, autovacuum_count: 0, xid_age: 5,
  });

  it("says in its footnote that the report stopped at its limit, and opens a table's row from its bar", async () => {
    const scrolled = vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
    renderScreen(PostgresTables, { load_view: () => Promise.resolve({ tables: [table("orders", 4096), table("lines", 8192)], truncated: true }) });
    expect(
      await screen.findByText("2 of 2 tables · the report stops at the 2 largest · row counts are estimates from statistics · click a row for details"),
    ).toBeTruthy();
    fireEvent.click(within(screen.getByRole("region", { name: "Largest tables" })).getByRole("button", { name: /orders/ }));
    await waitFor(() => {
      expect(screen.getByRole("button", { name: "Details of public.orders", expanded: true })).toBeTruthy();
    });
    expect(screen.getByText("Transaction ID age")).toBeTruthy();
    scrolled.mockRestore();
  });
});
