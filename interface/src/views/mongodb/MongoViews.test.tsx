import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { CommandArgs } from "../../backend/bridge";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { MongoOverview } from "./MongoOverview";
import { MongoView } from "./MongoView";

function renderMongo(view: string, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient({ load_series: () => new Promise(() => undefined), ...answers });
  const onChooseView = vi.fn();
  renderView(
    view === "overview" ? (
      <MongoOverview client={client} connectionId="docs" onChooseView={onChooseView} />
    ) : (
      <MongoView client={client} connectionId="docs" onChooseView={onChooseView} view={view} />
    ),
  );
  return { call };
}

const viewCalls = (call: ReturnType<typeof fakeBackendClient>["call"], view: string) =>
  call.mock.calls.filter(([name, args]) => name === "load_view" && args["view"] === view).map(([, args]) => args["params"]);

const documents = (count: number, truncated: boolean) => ({
  documents: Array.from({ length: count }, (_, index) => ({ _id: { $oid: `id${index}` }, name: "<b>x</b>" })),
  truncated,
  duration_ms: 3,
  read_only: true,
});

function answer(names: string[], list: (params: Record<string, unknown>) => unknown): CommandAnswers {
  return {
    load_view: ({ view, params }: CommandArgs) =>
      Promise.resolve(view === "collections" ? { collections: names.map((name) => ({ name })), truncated: false } : list(params as Record<string, unknown>)),
  };
}

describe("the MongoDB overview", () => {
  it("shows its figures, warnings and that access is read-only", async () => {
    renderMongo("overview", {
      load_view: () =>
        Promise.resolve({ database: "shop", collections: 4, documents: 1200, storage_bytes: 2048, index_bytes: 1024, connections: 7, memory_bytes: null, uptime_seconds: 60, warnings: ["Server statistics need the clusterMonitor role."], insights: [] }),
    });
    expect((await screen.findByRole("group", { name: "Documents" })).textContent).toContain("4 collections");
    expect(screen.getByRole("group", { name: "Storage" }).textContent).toContain("1.0 kB indexes");
    expect(screen.getByText("Server statistics need the clusterMonitor role.")).toBeTruthy();
    expect(screen.getByText("Read-only")).toBeTruthy();
  });
});

describe("MongoDB collections", () => {
  it("shows a warning under a name, filters by name and says when truncated", async () => {
    renderMongo("collections", {
      load_view: () =>
        Promise.resolve({
          collections: [
            { name: "orders", kind: "collection", documents: 10, storage_bytes: 4096, indexes: 2, index_bytes: 8192, warning: null },
            { name: "events", kind: "timeseries", documents: null, storage_bytes: null, indexes: null, index_bytes: null, warning: "Statistics are unavailable: not authorized" },
          ],
          truncated: true,
        }),
    });
    const events = (await screen.findByText("events")).closest("tr") as HTMLElement;
    expect(within(events).getByText("Statistics are unavailable: not authorized")).toBeTruthy();
    expect(screen.getByText("Showing the first 200 collections.")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter collections" }), { target: { value: "ORD" } });
    expect(screen.queryByText("events")).toBeNull();
  });
});

describe("MongoDB documents", () => {
  it("refuses the filter [] and keeps the previous one, applies an object and pages", async () => {
    const { call } = renderMongo(
      "documents",
      answer(["orders", "users"], (params) => documents((params["skip"] as number) < 150 ? 50 : 3, (params["skip"] as number) < 150)),
    );
    expect(await screen.findByRole("heading", { name: "Documents 1–50" })).toBeTruthy();
    expect(screen.getByText("Results are limited. Use the next page, a filter or a projection to inspect more.")).toBeTruthy();
    const next = screen.getByRole("button", { name: "Next" });
    expect(screen.getAllByText(/<b>x<\/b>/).length).toBeGreaterThan(0);
    fireEvent.change(screen.getByRole("textbox", { name: "Document filter" }), { target: { value: "[]" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply filter" }));
    expect(screen.getByRole("alert").textContent).toBe("Use a JSON filter object");
    for (let page = 0; page < 3; page += 1) {
      await waitFor(() => {
        expect(next.hasAttribute("disabled")).toBe(false);
      });
      fireEvent.click(next);
    }
    expect(await screen.findByRole("heading", { name: "Documents 151–153" })).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Next" }).disabled).toBe(true);
    fireEvent.change(screen.getByRole("textbox", { name: "Document filter" }), { target: { value: '{"state":"open"}' } });
    fireEvent.click(screen.getByRole("button", { name: "Apply filter" }));
    await waitFor(() => {
      expect(viewCalls(call, "documents")).toEqual([
        { collection: "orders", filter: {}, skip: 0 },
        { collection: "orders", filter: {}, skip: 50 },
        { collection: "orders", filter: {}, skip: 100 },
        { collection: "orders", filter: {}, skip: 150 },
        { collection: "orders", filter: { state: "open" }, skip: 0 },
      ]);
    });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(viewCalls(call, "collections")).toEqual([{ names_only: true }]);
  });

  it("disables Next for 50 documents that are not truncated, and says when there is no collection", async () => {
    renderMongo("documents", answer(["orders"], () => documents(50, false)));
    await screen.findByRole("heading", { name: "Documents 1–50" });
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Next" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Previous" }).disabled).toBe(true);
  });

  it("says to choose a collection when none is listed", async () => {
    renderMongo("indexes", answer([], () => documents(0, false)));
    expect(await screen.findByText("Choose a collection to inspect it.")).toBeTruthy();
    expect(screen.queryByRole("textbox", { name: "Document filter" })).toBeNull();
  });
});

describe("MongoDB operations", () => {
  it("has no picker and no paging, and sends the empty collection", async () => {
    const { call } = renderMongo("operations", { load_view: () => Promise.resolve({ documents: [{ opid: 1 }], truncated: false, scope: "Operations of all users" }) });
    // The header stands before the report arrives; the scope comes with it.
    expect(await screen.findByText("Operations of all users")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Current operations" })).toBeTruthy();
    expect(screen.queryByRole("combobox", { name: "Collection" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    expect(viewCalls(call, "operations")).toEqual([{ collection: "", filter: {}, skip: 0 }]);
  });
});
