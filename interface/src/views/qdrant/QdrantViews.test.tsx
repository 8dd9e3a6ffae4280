import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { CommandArgs } from "../../backend/bridge";
import { fakeBackendClient } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { QdrantOverview } from "./QdrantOverview";
import { QdrantView } from "./QdrantView";

const COLLECTIONS = { collections: [{ name: "docs" }, { name: "images" }], truncated: false, scoped: false };

const points = (cursor: string | undefined) => ({
  columns: ["id", "payload"],
  rows: [[`point-after-${cursor ?? "start"}`, '{"title":"<b>bold</b>"}']],
  row_count: 1,
  truncated: false,
  next_page_offset: cursor === undefined ? "100" : cursor === "100" ? "200" : null,
});

function renderScreen(element: (client: ReturnType<typeof fakeBackendClient>["client"]) => React.ReactElement, reports: Record<string, (params: Record<string, unknown>) => Promise<unknown>>) {
  const { client, call } = fakeBackendClient({
    load_view: ({ view, params }: CommandArgs) => reports[view as string]?.(params as Record<string, unknown>) ?? Promise.resolve(null),
    load_series: () => new Promise(() => undefined),
  });
  renderView(element(client));
  return {
    loads: (view: string) =>
      call.mock.calls.filter(([name, args]) => name === "load_view" && args["view"] === view).map(([, args]) => args["params"]),
  };
}

describe("the Qdrant overview", () => {
  it("shows the cards, the collection status table and the partial-catalogue note", async () => {
    renderScreen((client) => <QdrantOverview client={client} connectionId="c" onChooseView={vi.fn()} />, {
      overview: () =>
        Promise.resolve({
          collections: 21,
          collections_partial: false,
          inspected_collections: 20,
          catalog_partial: true,
          points: "18014398509481985",
          indexed_vectors: "120",
          latency_ms: 1.26,
          scope: null,
          table: { columns: ["collection", "status", "points", "indexed_vectors", "segments", "optimizer_status"], rows: [["docs", "green", "120", "120", "2", "ok"]], row_count: 1, truncated: true },
          warnings: ["images: Qdrant returned an unexpected response structure"],
          insights: [],
        }),
    });
    expect((await screen.findByRole("group", { name: "Points" })).textContent).toBe("Points18,014,398,509,481,985metadata for 20 inspected collections");
    expect(screen.getByRole("group", { name: "Round trip" }).textContent).toBe("Round trip1.3msREST request to this endpoint");
    const status = screen.getByRole("region", { name: "Collection status" });
    expect(within(status).getByRole("columnheader", { name: "optimizer status" })).toBeTruthy();
    expect(within(status).getByText(/^Counts come from collection metadata/)).toBeTruthy();
    expect(screen.getByText(/^Totals cover only the inspected collections\./)).toBeTruthy();
    expect(screen.getByText(/^images: /).className).toBe("warning-line");
  });
});

describe("the Qdrant collection screens", () => {
  it("page points by cursor: forward twice, back once sends page 2's cursor again, and the last page stops", async () => {
    const { loads } = renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="points" />, {
      collections: () => Promise.resolve(COLLECTIONS),
      points: (params) => Promise.resolve(points(params["cursor"] as string | undefined)),
    });
    expect(await screen.findByText("point-after-start")).toBeTruthy();
    expect(screen.getByText('{"title":"<b>bold</b>"}')).toBeTruthy();
    expect(screen.getByText("Page 1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    await screen.findByText("point-after-100");
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    await screen.findByText("point-after-200");
    expect(screen.getByText("Page 3")).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Next page" }).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Previous page" }));
    await screen.findByText("point-after-100");
    expect(screen.getByText("Page 2")).toBeTruthy();
    expect(loads("points")).toEqual([
      { collection: "docs" },
      { collection: "docs", cursor: "100" },
      { collection: "docs", cursor: "200" },
      { collection: "docs", cursor: "100" },
    ]);
  });

  it("clear the table filter when the page changes", async () => {
    renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="points" />, {
      collections: () => Promise.resolve(COLLECTIONS),
      points: (params) => Promise.resolve(points(params["cursor"] as string | undefined)),
    });
    await screen.findByText("point-after-start");
    fireEvent.change(screen.getByRole("searchbox", { name: "Filter this view" }), { target: { value: "nothing" } });
    expect(screen.getByText("No matching records.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    expect(await screen.findByText("point-after-100")).toBeTruthy();
    expect(screen.getByRole<HTMLInputElement>("searchbox", { name: "Filter this view" }).value).toBe("");
  });

  it("restarts paging when another collection is chosen", async () => {
    const { loads } = renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="points" />, {
      collections: () => Promise.resolve(COLLECTIONS),
      points: (params) => Promise.resolve(points(params["cursor"] as string | undefined)),
    });
    await screen.findByText("point-after-start");
    fireEvent.click(screen.getByRole("button", { name: "Next page" }));
    await screen.findByText("point-after-100");
    fireEvent.change(screen.getByRole("combobox", { name: "Collection" }), { target: { value: "images" } });
    await waitFor(() => {
      expect(loads("points").at(-1)).toEqual({ collection: "images" });
    });
    expect(await screen.findByText("Page 1")).toBeTruthy();
  });

  it("show the vector configuration with the collection settings", async () => {
    renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="vectors" />, {
      collections: () => Promise.resolve(COLLECTIONS),
      vectors: () =>
        Promise.resolve({
          columns: ["name", "kind", "dimensions", "distance", "on_disk", "configuration"],
          rows: [["(default)", "dense", "384", "Cosine", null, "{}"]],
          row_count: 1,
          truncated: false,
          hnsw_config: { m: 16, ef_construct: 100 },
          quantization_config: null,
        }),
    });
    expect(await screen.findByRole("heading", { name: "Vector configuration" })).toBeTruthy();
    expect(screen.getByText("Collection HNSW and quantization settings")).toBeTruthy();
    expect(screen.getByText(/"ef_construct": 100/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Next page" })).toBeNull();
  });

  it("say when no collection is visible, and note a truncated list", async () => {
    renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="indexes" />, {
      collections: () => Promise.resolve({ collections: [], truncated: true, scoped: false }),
    });
    expect(await screen.findByText("No collections are visible to this API key.")).toBeTruthy();
    expect(screen.getByText("First 200 collections. Set a collection in connection settings to inspect another.")).toBeTruthy();
  });

  it("list the collections with the scoped note", async () => {
    renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="collections" />, {
      collections: () => Promise.resolve({ collections: [{ name: "docs" }], truncated: false, scoped: true }),
    });
    expect(await screen.findByRole("heading", { name: "Collections" })).toBeTruthy();
    expect(screen.getByRole("cell", { name: "docs" })).toBeTruthy();
    expect(screen.getByText("This connection is scoped to one collection.")).toBeTruthy();
  });

  it("show the cluster status", async () => {
    renderScreen((client) => <QdrantView client={client} connectionId="c" onChooseView={vi.fn()} view="cluster" />, {
      cluster: () => Promise.resolve({ columns: ["field", "value"], rows: [["status", "disabled"]], row_count: 1, truncated: false }),
    });
    expect(await screen.findByRole("heading", { name: "Cluster status" })).toBeTruthy();
    expect(screen.getByText(/^Reported by this endpoint\./)).toBeTruthy();
  });
});
