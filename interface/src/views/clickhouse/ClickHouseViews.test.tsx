import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { ClickHouseOverview } from "./ClickHouseOverview";
import { ClickHouseView } from "./ClickHouseView";

function renderClickHouse(view: string, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient({ load_series: () => new Promise(() => undefined), ...answers });
  renderView(
    view === "overview" ? (
      <ClickHouseOverview client={client} connectionId="ch" onChooseView={vi.fn()} />
    ) : (
      <ClickHouseView client={client} connectionId="ch" onChooseView={vi.fn()} view={view} />
    ),
  );
  return { call };
}

describe("the ClickHouse overview", () => {
  it("shows rows, storage and its warnings as plain notes", async () => {
    renderClickHouse("overview", {
      load_view: () =>
        Promise.resolve({ running: 2, rows: 1234567, tables: 12, database_bytes: 1048576, memory_bytes: 2048, database: "default", connections: 4, uptime_seconds: 3700, warnings: ["system.parts is not readable"] }),
    });
    expect((await screen.findByRole("group", { name: "Rows" })).textContent).toContain("1,234,567");
    expect(screen.getByRole("group", { name: "Rows" }).textContent).toContain("12 tables · metadata totals");
    expect(screen.getByRole("group", { name: "Storage" }).textContent).toContain("2.0 kB tracked memory");
    expect(screen.getByText("system.parts is not readable").className).toBe("note");
    expect(screen.getByText("1h 1m")).toBeTruthy();
  });
});

describe("the ClickHouse view screen", () => {
  it("renders the table report, filters it from the header and shows no warning lines", async () => {
    renderClickHouse("queries", {
      load_view: () =>
        Promise.resolve({
          columns: ["query_id", "elapsed_seconds", "query"],
          rows: [
            ["a1", "0.5", "SELECT '<i>1</i>'"],
            ["b2", null, "x".repeat(121)],
          ],
          row_count: 2,
          truncated: true,
          warnings: ["not shown here"],
        }),
    });
    expect(await screen.findByRole("heading", { name: "Running queries" })).toBeTruthy();
    expect(screen.getByText("elapsed seconds")).toBeTruthy();
    expect(screen.getByText("SELECT '<i>1</i>'")).toBeTruthy();
    expect(screen.getByText("NULL")).toBeTruthy();
    expect(screen.getByText(`${"x".repeat(100)}…`)).toBeTruthy();
    expect(screen.queryByText("not shown here")).toBeNull();
    expect(screen.getByText(/Diagnostic lists show at most 100 records\. The result was truncated\.$/)).toBeTruthy();
    expect(screen.getAllByRole("searchbox", { name: "Filter this view" })).toHaveLength(1);
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter this view" }), { target: { value: "B2" } });
    expect(screen.queryByText("a1")).toBeNull();
    expect(screen.getByRole("button", { name: /CSV/ }).getAttribute("title")).toBe("Export 1 displayed rows as CSV");
  });
});
