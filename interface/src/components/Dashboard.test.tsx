import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { CommandArgs } from "../backend/bridge";
import type { ConnectionConfig, JsonValue } from "../backend/types";
import { dispatchRefresh } from "../frame/refresh";
import { MemoryStorage } from "../testing/MemoryStorage";
import { connection, renderFrame, sessionOf } from "../testing/renderFrame";

const insight = (severity: string, title: string, view: string | null = null): JsonValue => ({
  rule: title,
  severity,
  title,
  detail: `${title}: detail`,
  evidence: [],
  view,
});

function showDashboard(
  list: ConnectionConfig[],
  overview: (args: CommandArgs) => Promise<unknown>,
  settings: Record<string, unknown> = {},
) {
  const storage = new MemoryStorage({ "tavolk.settings": JSON.stringify(settings) });
  return renderFrame(
    {
      list_connections: () => Promise.resolve(list),
      connect: ({ id }) => Promise.resolve(sessionOf(String(id))),
      load_view: overview,
      load_series: () => Promise.resolve({ interval_seconds: 5, times: [1, 2], values: { "transactions.commits": [3, 4.5] } }),
    },
    { storage },
  );
}

const overviewCalls = (call: ReturnType<typeof renderFrame>["call"]) =>
  call.mock.calls.filter(([name]) => name === "load_view").length;

afterEach(() => {
  vi.useRealTimers();
});

describe("Dashboard", () => {
  it("counts one connection as such and offers to connect it", async () => {
    showDashboard([connection("prod", { environment: "production" })], () => Promise.resolve({}));
    expect(await screen.findByText("1 connection · 0 connected")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Connect all" })).toBeTruthy();
    expect(screen.getByText("Connect to a server to see its findings here.")).toBeTruthy();
    const card = screen.getByRole("article", { name: "prod" });
    expect(within(card).getByText("Not connected")).toBeTruthy();
    expect(within(card).getByText("db.internal:5432")).toBeTruthy();
    // The card holds two buttons side by side, neither inside the other.
    const open = within(card).getByRole("button", { name: "Open prod" });
    expect(open.contains(within(card).getByRole("button", { name: "Connect" }))).toBe(false);
  });

  it("shows one card per connection, diagnostics engines read-only and the vector store without the badge", async () => {
    const list = [
      connection("q", { engine: "qdrant", environment: "staging", read_only: false }),
      connection("v", { engine: "vector", environment: "staging", read_only: true, path: "~/data/i.tvec" }),
    ];
    showDashboard(list, ({ id }) => Promise.resolve(id === "q" ? { collections: 3 } : { collections: [] }));
    const qdrant = await screen.findByRole("article", { name: "q" });
    const vector = screen.getByRole("article", { name: "v" });
    expect(await within(qdrant).findByText("Read-only diagnostics")).toBeTruthy();
    expect(within(qdrant).getByTitle("Production Safe Mode: read-only")).toBeTruthy();
    expect(await within(vector).findByText("No findings")).toBeTruthy();
    expect(within(vector).queryByTitle("Production Safe Mode: read-only")).toBeNull();
    expect(screen.getByText("2 connections · 2 connected")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Connect all" })).toBeNull();
  });

  it("merges findings by severity and environment and opens a finding's view", async () => {
    const list = [
      connection("prod", { environment: "production" }),
      connection("stage", { environment: "staging" }),
    ];
    const { call } = showDashboard(
      list,
      ({ id }) =>
        Promise.resolve({
          insights:
            id === "prod"
              ? [insight("warning", "Prod warning"), insight("critical", "Prod critical")]
              : [insight("critical", "Stage critical", "locks")],
        }),
      { autoConnect: "all" },
    );
    const panel = await screen.findByRole("region", { name: /Findings across connections/ });
    await waitFor(() => {
      expect(within(panel).getAllByRole("button").map((row) => row.textContent)).toEqual([
        "Prod criticalprod",
        "Stage criticalstage",
        "Prod warningprod",
      ]);
    });
    const prodCard = screen.getByRole("article", { name: "prod" });
    expect(prodCard.classList.contains("critical")).toBe(true);
    expect(within(prodCard).getByText("1 critical")).toBeTruthy();
    expect(screen.getByText("findings to act on now").previousElementSibling?.textContent).toBe("2");

    fireEvent.click(within(panel).getByRole("button", { name: /Stage critical/ }));
    expect(await screen.findByRole("heading", { name: "stage", level: 1 })).toBeTruthy();
    expect(call.mock.calls.filter(([name]) => name === "connect")).toHaveLength(2);
  });

  it("keeps the last figures and shows no error when a reload of a connected server fails", async () => {
    const answers = [
      () => Promise.resolve({ connections: { total: 4, max: 100, blocked: 0 }, cache_hit_ratio: 0.5 }),
      () => rejectAsCommand("canceling statement due to statement timeout"),
    ];
    showDashboard([connection("db")], () => answers.shift()?.() ?? Promise.resolve({}), { refreshSeconds: 0 });
    const card = await screen.findByRole("article", { name: "db" });
    expect(await within(card).findByText("50.0%")).toBeTruthy();
    await act(async () => {
      dispatchRefresh();
      await Promise.resolve();
    });
    expect(within(card).getByText("50.0%")).toBeTruthy();
    expect(within(card).queryByText(/statement timeout/)).toBeNull();
    expect(within(card).getByText("4.5")).toBeTruthy();
  });

  it.each<[number, number]>([
    [0, 1],
    [5, 3],
  ])("with refreshSeconds %d loads the overviews %d times in 12 seconds", async (refreshSeconds, loads) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { call } = showDashboard([connection("db")], () => Promise.resolve({}), { refreshSeconds });
    await screen.findByText("No findings");
    for (let second = 0; second < 12; second += 1) {
      await act(async () => {
        vi.advanceTimersByTime(1000);
        await Promise.resolve();
      });
    }
    expect(overviewCalls(call)).toBe(loads);
  });
});
