import { fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { MysqlOverview } from "./MysqlOverview";
import { MysqlView } from "./MysqlView";

function renderMysql(view: string, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient(answers);
  const onChooseView = vi.fn();
  const element =
    view === "overview" ? (
      <MysqlOverview client={client} connectionId="db" onChooseView={onChooseView} />
    ) : (
      <MysqlView client={client} connectionId="db" onChooseView={onChooseView} view={view} />
    );
  renderView(element);
  return { call, onChooseView };
}

const answer = (report: unknown): CommandAnswers => ({
  load_view: () => Promise.resolve(report),
  load_series: () => new Promise(() => undefined),
});

describe("the MySQL overview", () => {
  it("shows connections, hits, a lock wait warning and all user schemas", async () => {
    renderMysql(
      "overview",
      answer({
        database: null,
        uptime_seconds: 7200,
        connections: 12,
        running: 2,
        max_connections: 151,
        questions: 123456,
        slow_queries: null,
        row_lock_waits: 1,
        buffer_pool_bytes: 134217728,
        cache_hit_ratio: 0.9876,
        database_bytes: 1048576,
        tables: 9,
        insights: [],
      }),
    );
    const connections = await screen.findByRole("group", { name: "Connections" });
    expect(connections.textContent).toContain("12 / 151");
    expect(connections.textContent).toContain("2 running");
    expect(screen.getByRole("group", { name: "Queries" }).textContent).toContain("123,456 since server start");
    expect(screen.getByRole("group", { name: "Buffer pool hits" }).textContent).toContain("128 MB buffer pool");
    expect(screen.getByRole("group", { name: "Row lock waits" }).className).toContain("warning");
    expect(screen.getByText("All user schemas")).toBeTruthy();
    expect(screen.getByText("2h 0m")).toBeTruthy();
  });
});

describe("MySQL views", () => {
  it("shows an idle transaction, the blockers and both lock errors in sessions", async () => {
    renderMysql(
      "sessions",
      answer({
        sessions: [
          { id: 7, user: "app", host: "10.0.0.2:5100", db: null, command: "Sleep", seconds: 65, state: null, query: null, transaction_seconds: 30, rows_locked: 4, idle_in_transaction: true, blocked_by: [] },
          { id: 8, user: "etl", host: "10.0.0.3:5100", db: "shop", command: "Query", seconds: 3, state: "updating", query: "UPDATE orders SET state = 'x'", transaction_seconds: null, rows_locked: null, idle_in_transaction: false, blocked_by: [7, 9] },
        ],
        transactions_error: "no access to information_schema.innodb_trx",
        locks_error: null,
      }),
    );
    const idle = (await screen.findByText("7")).closest("tr") as HTMLElement;
    expect(within(idle).getByText("idle").className).toContain("warning");
    expect(within(idle).getByText("4 rows locked")).toBeTruthy();
    const blocked = screen.getByText("8").closest("tr") as HTMLElement;
    expect(within(blocked).getByText("7, 9")).toBeTruthy();
    expect(within(blocked).getByText("— rows locked")).toBeTruthy();
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual(["no access to information_schema.innodb_trx"]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter this view" }), { target: { value: "ORDERS" } });
    expect(screen.queryByText("7")).toBeNull();
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter this view" }), { target: { value: "nothing like it" } });
    expect(screen.getByText("No matching records.")).toBeTruthy();
  });

  it("shows a missing primary key and the auto increment in tables", async () => {
    renderMysql(
      "tables",
      answer({
        tables: [
          { schema: "shop", name: "orders", engine: "InnoDB", rows: 1200, data_bytes: 16384, index_bytes: 0, free_bytes: 0, has_primary_key: false, auto_increment: { column: "id", column_type: "int", next: "18446744073709551000", max: "18446744073709551615", used_fraction: 1 } },
        ],
      }),
    );
    const row = (await screen.findByText("orders")).closest("tr") as HTMLElement;
    expect(within(row).getByText("Missing").className).toContain("warning");
    expect(within(row).getByText("18,446,744,073,709,551,000 / 18,446,744,073,709,551,615")).toBeTruthy();
    expect(within(row).getByText("id · int")).toBeTruthy();
    expect(screen.getByText(/^InnoDB row counts are estimates\./)).toBeTruthy();
  });

  it("shows a covering index and says usage is unavailable", async () => {
    renderMysql(
      "indexes",
      answer({
        indexes: [{ schema: "shop", table: "orders", name: "by_customer", unique: true, columns: ["customer_id", "day"], kind: "BTREE", cardinality: null, reads: null, covered_by: "by_customer_day" }],
        usage_available: false,
      }),
    );
    const row = (await screen.findByText("by_customer")).closest("tr") as HTMLElement;
    expect(within(row).getByText("unique")).toBeTruthy();
    expect(within(row).getByText("shop.orders")).toBeTruthy();
    expect(within(row).getByText("customer_id, day")).toBeTruthy();
    expect(within(row).getByText("by_customer_day").className).toContain("warning");
    expect(screen.getByText(/unavailable for this connection\.$/)).toBeTruthy();
  });

  it("folds a long statement and shows its sample execution, as text", async () => {
    const query = `SELECT '<b>x</b>' FROM t WHERE a = ? ${"AND b = ? ".repeat(10)}`;
    renderMysql(
      "queries",
      answer({
        statements: [{ query, sample: "SELECT 1", schema: null, calls: 5, total_ms: 12.5, mean_ms: 2.5, max_ms: 4, rows_examined: 10, no_index: 1, tmp_disk_tables: 0, errors: 2 }],
      }),
    );
    expect(await screen.findByText(`${Array.from(query).slice(0, 100).join("")}…`)).toBeTruthy();
    expect(screen.getByText("Sample execution")).toBeTruthy();
    expect(screen.getByText("0 / 2")).toBeTruthy();
    expect(document.querySelector("b")).toBeNull();
  });

  it("says when metadata locks are unavailable and shows row waits", async () => {
    renderMysql(
      "locks",
      answer({
        row_waits: [{ waiting_id: 8, blocking_id: 7, blocking_user: "app", blocking_command: "Sleep", wait_seconds: 12, table: "`shop`.`orders`", index: "PRIMARY", lock_mode: "X", waiting_query: "UPDATE orders" }],
        row_error: null,
        metadata_available: false,
        metadata_waits: [],
      }),
    );
    expect(await screen.findByText("app · Sleep")).toBeTruthy();
    expect(screen.getByText("Metadata lock information is unavailable. Check performance_schema instrumentation and permissions.")).toBeTruthy();
  });

  it("shows counters and the status error of InnoDB", async () => {
    renderMysql("innodb", answer({ metrics: [["Innodb_rows_read", "42"]], status: null, status_error: "Access denied; you need the PROCESS privilege" }));
    expect(await screen.findByText("Innodb_rows_read")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("PROCESS privilege");
  });

  it.each<[unknown, string]>([
    [{ available: true, channels: [{ Connection_name: "", Master_Host: "db1" }] }, "Channel 1"],
    [{ available: true, channels: [] }, "This server has no replica channels configured."],
    [{ available: false, channels: [], error: null }, "Replication status is unavailable."],
  ])("replication %j shows %s", async (report, text) => {
    renderMysql("replication", answer(report));
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it("refuses a view it does not know without loading it", () => {
    const { call } = renderMysql("constructor", answer({}));
    expect(screen.getByRole("alert").textContent).toBe("This MySQL view is unavailable.");
    expect(call).not.toHaveBeenCalled();
  });
});
