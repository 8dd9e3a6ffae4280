import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../../backend/errors";
import type { CommandArgs } from "../../backend/bridge";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { OpenSearchOverview } from "./OpenSearchOverview";
import { OpenSearchView } from "./OpenSearchView";

const INDICES = {
  columns: ["index", "health", "status", "docs.count", "store.size", "pri", "rep"],
  rows: [["merchant-events", "green", "open", "120000", "52428800", "1", "1"], ["orders", "yellow", "open", "30", "4096", "1", "1"]],
  row_count: 2,
  truncated: false,
  names: ["merchant-events", "orders"],
};

const documents = (from: number) => ({
  columns: ["_index", "_id", "_source"],
  rows: [["orders", `doc-${from}`, '{"note":"<script>alert(1)</script>"}']],
  row_count: 1,
  truncated: false,
  has_more: true,
  total: "10000",
  total_relation: "gte",
  warnings: [],
  took_ms: 3,
});

function renderScreen(element: (client: ReturnType<typeof fakeBackendClient>["client"]) => React.ReactElement, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient(answers);
  renderView(element(client));
  return {
    loads: () =>
      call.mock.calls.filter(([name]) => name === "load_view").map(([, args]) => [args["view"], args["params"]] as const),
  };
}

const answerViews = (reports: Record<string, (params: Record<string, unknown>) => Promise<unknown>>) => ({
  load_view: ({ view, params }: CommandArgs) => reports[view as string]?.(params as Record<string, unknown>) ?? Promise.resolve(null),
  load_series: () => new Promise(() => undefined),
});

describe("the OpenSearch overview", () => {
  it("shows health, indices, each insight as a panel, warnings and facts", async () => {
    renderScreen((client) => <OpenSearchOverview client={client} connectionId="c" onChooseView={vi.fn()} />, answerViews({
      overview: () =>
        Promise.resolve({
          health: { cluster_name: "search", status: "yellow", timed_out: false, number_of_nodes: 1, unassigned_shards: 5 },
          indices: 2,
          indices_partial: false,
          scope: null,
          warnings: [],
          insights: [{ rule: "opensearch.health", severity: "warning", title: "Cluster health is yellow", detail: "Replica shards are unassigned.", evidence: [["status", '"yellow"']], view: "shards" }],
        }),
    }));
    expect((await screen.findByRole("group", { name: "Cluster health" })).textContent).toBe("Cluster healthyellowsearch");
    expect(screen.getByRole("heading", { name: "OpenSearch overview" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Cluster health is yellow" }).textContent).toContain("Replica shards are unassigned.");
    expect(screen.getByText("See Access & limits")).toBeTruthy();
    expect(screen.getByText("Choose an index for each search")).toBeTruthy();
  });
});

describe("the OpenSearch per-index screens", () => {
  it("opens the first listed index, pages by 50 and opens a typed index from its first page", async () => {
    const { loads } = renderScreen(
      (client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="documents" database={null} />,
      answerViews({ indices: () => Promise.resolve(INDICES), documents: (params) => Promise.resolve(documents(params["from"] as number)) }),
    );
    expect(await screen.findByRole("heading", { name: "Documents · merchant-events" })).toBeTruthy();
    expect(await screen.findByText("Page 1 · 10,000+ matching documents")).toBeTruthy();
    expect(screen.getByText('{"note":"<script>alert(1)</script>"}')).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Previous page" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    expect(await screen.findByText("Page 2 · 10,000+ matching documents")).toBeTruthy();
    expect(screen.getByText("doc-50")).toBeTruthy();
    expect(screen.getByRole<HTMLInputElement>("combobox", { name: "Index" }).placeholder).toBe("merchant-events");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Open index" }).disabled).toBe(true);
    fireEvent.change(screen.getByRole("combobox", { name: "Index" }), { target: { value: "  orders " } });
    fireEvent.click(screen.getByRole("button", { name: "Open index" }));
    expect(await screen.findByRole("heading", { name: "Documents · orders" })).toBeTruthy();
    await screen.findByText("Page 1 · 10,000+ matching documents");
    expect(loads()).toEqual([
      ["indices", {}],
      ["documents", { index: "merchant-events", from: 0 }],
      ["documents", { index: "merchant-events", from: 50 }],
      ["documents", { index: "orders", from: 0 }],
    ]);
  });

  it("keeps a scoped connection on its index and does not let the user type another", async () => {
    const { loads } = renderScreen(
      (client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="shards" database="orders" />,
      answerViews({
        indices: () => Promise.resolve(INDICES),
        shards: () => Promise.resolve({ columns: ["index", "shard", "prirep", "state"], rows: [["orders", "0", "p", "STARTED"]], row_count: 1, truncated: false }),
      }),
    );
    expect(await screen.findByRole("heading", { name: "Shards · orders" })).toBeTruthy();
    const field = screen.getByRole<HTMLInputElement>("combobox", { name: "Index" });
    expect(field.readOnly).toBe(true);
    expect(field.placeholder).toBe("orders");
    expect(screen.getByText(/^Primary and replica shard state\./)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Next page" })).toBeNull();
    expect(loads().filter(([view]) => view === "shards")).toEqual([["shards", { index: "orders", from: 0 }]]);
  });

  it("lets the user type an index when the listing fails, and notes a truncated listing", async () => {
    renderScreen(
      (client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="mappings" database="" />,
      answerViews({
        indices: () => rejectAsCommand("query error: no permission for [indices:monitor/settings/get]"),
        mappings: () => Promise.resolve({ columns: ["index", "field", "type", "details"], rows: [["logs", "message", "text", '{"type":"text"}']], row_count: 1, truncated: false }),
      }),
    );
    expect(await screen.findByText(/^Index listing is unavailable\. Enter an index your account can read\. /)).toBeTruthy();
    expect(screen.getByText("Enter an index to inspect it.")).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "Index" }), { target: { value: "logs" } });
    fireEvent.click(screen.getByRole("button", { name: "Open index" }));
    expect(await screen.findByRole("heading", { name: "Mappings · logs" })).toBeTruthy();
    expect(screen.getByText('{"type":"text"}')).toBeTruthy();
  });

  it("notes a truncated index listing", async () => {
    renderScreen(
      (client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="mappings" database={null} />,
      answerViews({ indices: () => Promise.resolve({ ...INDICES, truncated: true }), mappings: () => new Promise(() => undefined) }),
    );
    expect(await screen.findByText("The picker shows the first 200 indices. Enter a specific index to inspect another.")).toBeTruthy();
  });
});

describe("the OpenSearch table and access screens", () => {
  it("show indices with their note", async () => {
    renderScreen((client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="indices" database={null} />, answerViews({ indices: () => Promise.resolve(INDICES) }));
    expect(await screen.findByRole("heading", { name: "Indices" })).toBeTruthy();
    expect(screen.getByText(/^Open indices visible to this account\./)).toBeTruthy();
    expect(screen.getByRole("columnheader", { name: "docs.count" })).toBeTruthy();
  });

  it("shows detected privileges with roles and evidence, and the bounded reads", async () => {
    renderScreen((client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="access" database={null} />, answerViews({
      access: () => Promise.resolve({ write_access: "detected", notes: ["Checked with _plugins/_security/api/account."], roles: ["all_access", "readall"], evidence: ["cluster:admin/*", "indices:data/write/*"] }),
    }));
    const panel = await screen.findByRole("region", { name: "Write or administrative privileges detected" });
    expect(panel.textContent).toContain("Roles: all_access, readall");
    expect(panel.querySelector("pre")?.textContent).toBe("cluster:admin/*\nindices:data/write/*");
    expect(screen.getByRole("region", { name: "Bounded reads" }).querySelectorAll("p")).toHaveLength(3);
  });

  it("keeps the bounded reads under a failed access load", async () => {
    renderScreen((client) => <OpenSearchView client={client} connectionId="c" onChooseView={vi.fn()} view="access" database={null} />, answerViews({
      access: () => rejectAsCommand("connection failed: refused"),
    }));
    await waitFor(() => {
      expect(screen.getByRole("alert").textContent).toContain("refused");
    });
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Bounded reads" })).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Account write privileges are unverified" })).toBeNull();
  });
});
