import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { dispatchRefresh } from "../../frame/refresh";
import { renderView } from "../../testing/renderView";
import { SqlServerOverview } from "./SqlServerOverview";
import { SqlServerView } from "./SqlServerView";

const OVERVIEW = {
  database: "shop",
  state: "ONLINE",
  recovery_model: "FULL",
  database_read_only: false,
  compatibility_level: 160,
  visible_tables: 42,
  visible_indexes: 17,
  edition: "Developer Edition (64-bit)",
  login: "<b>reporter</b>",
  version: "16.0.4135.4",
  monitoring: false,
  warnings: ["Server-wide activity is not visible to this login."],
  insights: [
    {
      rule: "sqlserver.write_access",
      severity: "warning",
      title: "This login can change data",
      detail: "Use a dedicated read-only login.",
      evidence: [["grant", "db owner"]],
      view: "access",
    },
  ],
};

const ACCESS = {
  write_access: "detected",
  evidence: ["db owner", "insert database"],
  monitoring: false,
  locks: false,
  query_stats: false,
  notes: ["These checks report visible server/database-wide grants and roles.", "Use a dedicated read-only account."],
  limits: { rows: 1000, result_bytes: 8388608, columns: 128, lob_bytes: 65536, request_seconds: 10, cancellation_ack_seconds: 2, lock_wait_ms: 3000, estimated_cost_limit: 10 },
  limits_note: "TEXTSIZE can truncate LOB values.",
};

const TABLES = {
  columns: ["schema_name", "table_name", "row_count"],
  rows: [["dbo", "<img src=x onerror=alert(1)>", "1200"], ["sales", "orders", null]],
  row_count: 2,
  truncated: false,
};

function renderScreen(element: (client: ReturnType<typeof fakeBackendClient>["client"]) => React.ReactElement, answers: CommandAnswers, refreshSeconds: 0 | 5 = 5) {
  const { client, call } = fakeBackendClient(answers);
  renderView(element(client), { refreshSeconds });
  return { call, views: () => call.mock.calls.filter(([name]) => name === "load_view").map(([, args]) => args["view"]) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the SQL Server overview", () => {
  it("shows the cards, each finding with its evidence, warnings and facts, with database text as text", async () => {
    renderScreen((client) => <SqlServerOverview client={client} connectionId="c" onChooseView={vi.fn()} />, {
      load_view: () => Promise.resolve(OVERVIEW),
      load_series: () => new Promise(() => undefined),
    });
    expect((await screen.findByRole("group", { name: "Database" })).textContent).toBe("DatabaseshopONLINE");
    expect(screen.getByRole("heading", { name: "SQL Server overview" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "Visible tables" }).textContent).toContain("42");
    expect(screen.getByRole("group", { name: "Database mode" }).textContent).toBe("Database modeRead-writeindependent of Tavolk Safe Mode");
    expect(screen.getByRole("heading", { name: "Connection round trip" })).toBeTruthy();
    const finding = screen.getByRole("region", { name: "This login can change data" });
    expect(finding.textContent).toContain("Use a dedicated read-only login.");
    expect(finding.textContent).toContain("grant: db owner");
    expect(screen.getByText("Server-wide activity is not visible to this login.").className).toBe("warning-line");
    expect(screen.getByText("<b>reporter</b>")).toBeTruthy();
    expect(screen.getByText("160")).toBeTruthy();
  });
});

describe("the SQL Server access screen", () => {
  it("shows grants, limits, evidence and notes", async () => {
    renderScreen((client) => <SqlServerView client={client} connectionId="c" onChooseView={vi.fn()} view="access" />, {
      load_view: () => Promise.resolve(ACCESS),
    });
    expect((await screen.findByRole("group", { name: "Write/admin grants" })).textContent).toContain("Detected");
    expect(screen.getByRole("group", { name: "Monitoring" }).textContent).toContain("Own session");
    expect(screen.getByRole("group", { name: "Result limit" }).textContent).toContain(`${(1000).toLocaleString()} rows`);
    expect(screen.getByRole("group", { name: "Request deadline" }).textContent).toContain("plus up to 2s for cancellation acknowledgement");
    expect(screen.getByRole("region", { name: "Visible write or administrative privileges" }).textContent).toBe("Visible write or administrative privilegesdb ownerinsert database");
    expect(screen.getByRole("region", { name: "Production connections" }).querySelectorAll("p")).toHaveLength(2);
    expect(screen.getByText(/^Lock wait: /).textContent).toBe(`Lock wait: ${(3000).toLocaleString()} ms. Estimated query-cost limit: 10. A high estimated-cost rejection is reported explicitly.`);
  });

  it("leaves the evidence panel out when there is none", async () => {
    renderScreen((client) => <SqlServerView client={client} connectionId="c" onChooseView={vi.fn()} view="access" />, {
      load_view: () => Promise.resolve({ ...ACCESS, write_access: "unknown", evidence: [] }),
    });
    expect((await screen.findByRole("group", { name: "Write/admin grants" })).textContent).toContain("Unverified");
    expect(screen.queryByRole("region", { name: "Visible write or administrative privileges" })).toBeNull();
  });
});

describe("the SQL Server table views", () => {
  it("show the report with its title and note, database text as text", async () => {
    renderScreen((client) => <SqlServerView client={client} connectionId="c" onChooseView={vi.fn()} view="tables" />, {
      load_view: () => Promise.resolve(TABLES),
    });
    expect(await screen.findByRole("heading", { name: "Tables" })).toBeTruthy();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("NULL")).toBeTruthy();
    expect(screen.getByRole("columnheader", { name: "row count" })).toBeTruthy();
    expect(screen.getByText(/^Row counts are estimates from partition metadata/)).toBeTruthy();
  });

  it.each([
    ["queries", 0],
    ["tables", 0],
    ["columns", 0],
    ["indexes", 0],
    ["sessions", 1],
    ["locks", 1],
  ])("%s reloads by itself %s times in 10 seconds, and always on Refresh and the refresh request", async (view, timed) => {
    vi.useFakeTimers();
    const { views } = renderScreen((client) => <SqlServerView client={client} connectionId="c" onChooseView={vi.fn()} view={view} />, {
      load_view: () => Promise.resolve(TABLES),
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(views()).toHaveLength(1 + timed);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(views()).toHaveLength(2 + timed);
    act(() => {
      dispatchRefresh();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(views()).toHaveLength(3 + timed);
  });
});
