import { describe, expect, it } from "vitest";
import { indexInUse, indexScope, nextFrom, overviewFigures, pageLine, previousFrom, readDocumentsPage, readOverview } from "./opensearchModel";

describe("the OpenSearch overview figures", () => {
  it.each([
    [
      "a readable cluster",
      { health: { cluster_name: "search", status: "yellow", number_of_nodes: 3, unassigned_shards: 1200 }, indices: 200, indices_partial: true, scope: null },
      { health: "yellow", healthSub: "search", nodes: "3", indices: "200+", indicesSub: "open, non-system indices", unassigned: "1,200", scopeFact: "Choose an index for each search" },
    ],
    [
      "no health permission and a failed listing",
      { health: null, indices: null, indices_partial: null, scope: "logs-*" },
      { health: "Unavailable", healthSub: "requires cluster monitoring permission", nodes: "—", indices: "—", indicesSub: "logs-*", unassigned: "—", scopeFact: "logs-*" },
    ],
  ])("%s", (_, report, expected) => {
    expect(overviewFigures(readOverview(report))).toEqual(expected);
  });
});

describe("the OpenSearch index in use", () => {
  it.each([
    ["the scope over anything else", "orders", "typed", ["a"], "orders"],
    ["the opened index", null, "typed", ["a"], "typed"],
    ["the first listed name", null, null, ["a", "b"], "a"],
    ["nothing without a list", null, null, [], null],
  ])("is %s", (_, scope, opened, names, expected) => {
    expect(indexInUse(scope, opened, names)).toBe(expected);
  });

  it.each([
    [undefined, null],
    [null, null],
    ["  ", null],
    [" orders ", "orders"],
  ])("reads the scope from the database setting %j", (database, expected) => {
    expect(indexScope(database)).toBe(expected);
  });
});

describe("the OpenSearch documents pages", () => {
  it.each([
    [0, { total: "10000", total_relation: "gte", has_more: true }, "Page 1 · 10,000+ matching documents"],
    [100, { total: "123456789012345678901", total_relation: "eq" }, "Page 3 · 123,456,789,012,345,678,901 matching documents"],
    [50, { total: 7, total_relation: "eq" }, "Page 2 · 7 matching documents"],
    [0, {}, "Page 1"],
  ])("from %i reads %j as %s", (from, report, expected) => {
    expect(pageLine(from, readDocumentsPage(report))).toBe(expected);
  });

  it("steps by 50 and never below 0", () => {
    expect([previousFrom(0), previousFrom(30), previousFrom(100), nextFrom(0), nextFrom(50)]).toEqual([0, 0, 50, 50, 100]);
  });
});
