import { describe, expect, it } from "vitest";
import {
  FIRST_PAGE,
  chosenCollection,
  collectionParams,
  collectionSettingsText,
  collectionsTable,
  overviewFigures,
  popCursor,
  pushCursor,
  readCollections,
  readOverview,
} from "./qdrantModel";

describe("the Qdrant overview figures", () => {
  it.each([
    [
      "counts beyond 2^53 as decimal text",
      { collections: 200, collections_partial: true, scope: null, points: "18014398509481985", indexed_vectors: "9007199254740993", inspected_collections: 20, latency_ms: 0.84 },
      { collections: "200+", collectionsSub: "visible to this API key", points: "18,014,398,509,481,985", pointsSub: "metadata for 20 inspected collections", indexedVectors: "9,007,199,254,740,993", roundTrip: "0.8", scopeFact: "Visible collections" },
    ],
    [
      "a scoped connection with plain numbers and nothing known",
      { collections: 1, collections_partial: false, scope: "docs", points: 1234, indexed_vectors: null, inspected_collections: 1, latency_ms: null },
      { collections: "1", collectionsSub: "connection scoped to one collection", points: "1,234", indexedVectors: "—", roundTrip: "—", scopeFact: "docs" },
    ],
  ])("%s", (_, report, expected) => {
    expect(overviewFigures(readOverview(report))).toMatchObject(expected);
  });
});

describe("the Qdrant collection picker", () => {
  it.each([
    ["keeps a listed choice", "b", ["a", "b"], "b"],
    ["falls back to the first when the choice was dropped", "gone", ["a", "b"], "a"],
    ["takes the first without a choice", null, ["a"], "a"],
    ["has nothing to choose from an empty list", "a", [], null],
  ])("%s", (_, chosen, names, expected) => {
    expect(chosenCollection(chosen, names)).toBe(expected);
  });

  it("reads names, skipping entries without one, and builds the one-column table", () => {
    const list = readCollections({ collections: [{ name: "docs" }, { vectors: 1 }, "x", { name: "images" }], truncated: true, scoped: false });
    expect(list).toEqual({ names: ["docs", "images"], truncated: true, scoped: false, warnings: [] });
    expect(collectionsTable(list)).toEqual({ columns: ["collection"], rows: [["docs"], ["images"]], row_count: 2, truncated: true, warnings: [] });
  });

  it("carries the warning for collections left out into the table", () => {
    const warning = 'collection is not shown: its name holds "/" and cannot be used in a request';
    const list = readCollections({ collections: [{ name: "good" }], truncated: false, scoped: false, left_out: 1, warnings: [`1 ${warning}`] });
    expect(collectionsTable(list).warnings).toEqual([`1 ${warning}`]);
  });
});

describe("the Qdrant page cursors", () => {
  it("sends no cursor on the first page and the top of the stack after it", () => {
    const third = pushCursor(pushCursor(FIRST_PAGE, "100"), '"5c56c793-69f3-4fbf-87e6-c4bf54c28c26"');
    expect(collectionParams("docs", FIRST_PAGE)).toEqual({ collection: "docs" });
    expect(collectionParams("docs", third)).toEqual({ collection: "docs", cursor: '"5c56c793-69f3-4fbf-87e6-c4bf54c28c26"' });
    expect(collectionParams("docs", popCursor(third))).toEqual({ collection: "docs", cursor: "100" });
    expect(popCursor(FIRST_PAGE)).toEqual(FIRST_PAGE);
  });

  it("shows the collection settings under hnsw and quantization", () => {
    expect(collectionSettingsText({ hnsw_config: { m: 16 }, quantization_config: null })).toBe('{\n  "hnsw": {\n    "m": 16\n  },\n  "quantization": null\n}');
  });
});
