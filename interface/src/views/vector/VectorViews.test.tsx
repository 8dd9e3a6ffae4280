import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { CommandArgs } from "../../backend/bridge";
import { dispatchRefresh } from "../../frame/refresh";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { deferred, renderView } from "../../testing/renderView";
import { VectorIndex } from "./VectorIndex";
import { VectorOverview } from "./VectorOverview";
import { VectorRecall } from "./VectorRecall";

function renderScreen(Screen: typeof VectorOverview, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient({ load_series: () => new Promise(() => undefined), ...answers });
  const onChooseView = vi.fn();
  renderView(<Screen client={client} connectionId="vectors" onChooseView={onChooseView} />);
  return { call, onChooseView };
}

const collection = (name: string, live: number, fields: Record<string, unknown> = {}) => ({
  name,
  dim: 384,
  metric: "cosine",
  quantization: null,
  live,
  deleted: 0,
  m: 16,
  ef_construction: 200,
  ef_search: 64,
  avg_degree: 20,
  unreachable: 0,
  nodes_per_layer: [live, 3],
  vector_bytes: 1000,
  graph_bytes: 500,
  metadata_bytes: 100,
  ...fields,
});

const overview = (revision: number, collections: unknown[]) => ({
  vectors: 10,
  deleted: 2,
  file_bytes: 8192,
  modified_seconds: null,
  format_version: 2,
  memory_bytes: 4096,
  path: "/data/items.tvec",
  revision,
  collections,
  insights: [],
});

const recall = (revision: number) => ({
  revision,
  ef_search: 64,
  k: 10,
  sample: 200,
  exact_p50_ms: 4.2,
  points: [
    { ef: 64, recall: 0.95, p50_ms: 0.5, p95_ms: 0.9 },
    { ef: 128, recall: 0.992, p50_ms: 0.8, p95_ms: 1.2 },
  ],
});

describe("the vector store overview", () => {
  it("shows the deleted share, collections with f32 for no quantization, and links the index", async () => {
    const { onChooseView } = renderScreen(VectorOverview, { load_view: () => Promise.resolve(overview(1, [collection("items", 10)])) });
    const deleted = await screen.findByRole("group", { name: "Deleted" });
    expect(deleted.className).toContain("warning");
    expect(deleted.textContent).toContain("16.7% of the index, until compact()");
    expect(screen.getByRole("group", { name: "File + WAL" }).textContent).toContain("format 2");
    expect(screen.getByText("384 dims · cosine · f32")).toBeTruthy();
    expect(screen.getByText("/data/items.tvec")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Index →" }));
    expect(onChooseView).toHaveBeenCalledWith("index");
  });
});

describe("the vector store index", () => {
  it("warns about few links and unreachable nodes", async () => {
    renderScreen(VectorIndex, { load_view: () => Promise.resolve({ collections: [collection("items", 5000, { avg_degree: 7.5, unreachable: 2 })] }) });
    const links = await screen.findByRole("group", { name: "Links per node" });
    expect(links.className).toContain("warning");
    expect(links.textContent).toContain("7.5 / 32");
    expect(screen.getByRole("group", { name: "Unreachable" }).className).toContain("critical");
    expect(screen.getByText("384 dimensions · cosine · f32 · HNSW m 16, ef_construction 200, ef_search 64")).toBeTruthy();
    expect(screen.getByText("Layer 1")).toBeTruthy();
  });
});

describe("the vector store recall", () => {
  it("measures the first measurable collection, advises, and holds the result back after the file changes", async () => {
    let revision = 1;
    const { call } = renderScreen(VectorRecall, {
      load_view: ({ view }: CommandArgs) =>
        Promise.resolve(view === "recall" ? recall(1) : overview(revision, [collection("one", 1), collection("two", 10)])),
    });
    expect((await screen.findByRole("group", { name: "Recall at ef_search" })).textContent).toContain("95.0%");
    expect(screen.getByRole("group", { name: "For 99% recall" }).textContent).toContain("128 ef");
    expect(screen.getByText("Raising ef_search from 64 to 128 finds 4.2% more of the true neighbors for 0.30 ms more per search.")).toBeTruthy();
    expect(screen.getByRole("img", { name: "Recall by ef" })).toBeTruthy();
    expect(call.mock.calls.filter(([, args]) => args["view"] === "recall").map(([, args]) => args["params"])).toEqual([{ collection: "two", sample: 200 }]);
    revision = 2;
    act(() => {
      dispatchRefresh();
    });
    expect(await screen.findByText("The file has changed. Measure again to compare recall on the current data.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "one" }));
    expect(screen.getByText("Recall needs at least two live vectors in this collection.")).toBeTruthy();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Measure again" }).disabled).toBe(true);
  });

  it("drops the answer of a measurement outdated by a switch of collection", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    renderScreen(VectorRecall, {
      load_view: ({ view, params }: CommandArgs) => {
        if (view !== "recall") return Promise.resolve(overview(1, [collection("a", 10), collection("b", 10)]));
        return (params as { collection: string }).collection === "a" ? first.promise : second.promise;
      },
    });
    expect(await screen.findByText("Comparing approximate and exact search…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "b" }));
    await act(async () => {
      first.resolve({ ...recall(1), exact_p50_ms: 111 });
      await first.promise;
    });
    expect(screen.queryByText("111 ms")).toBeNull();
    await act(async () => {
      second.resolve({ ...recall(1), exact_p50_ms: 5 });
      await second.promise;
    });
    await waitFor(() => {
      expect(screen.getByRole("group", { name: "Exact search" }).textContent).toContain("5.00 ms");
    });
  });
});
