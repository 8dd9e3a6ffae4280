import { describe, expect, it } from "vitest";
import { cellShape, filterTableRows, headerText, keepsWhole, readTableReport, tableFootnote } from "./genericTable";

describe("generic table rules", () => {
  it.each<[string, string | null, string]>([
    ["null", null, "null"],
    ["exactly 120 characters", "x".repeat(120), "plain"],
    ["121 characters", "x".repeat(121), "folded"],
    ["120 characters beyond the basic plane", "😀".repeat(120), "plain"],
  ])("shows a cell of %s as %s", (_case, cell, kind) => {
    expect(cellShape(cell).kind).toBe(kind);
  });

  it("folds a long cell to its first 100 characters and an ellipsis, keeping the whole text", () => {
    const text = `${"a".repeat(100)}${"b".repeat(21)}`;
    expect(cellShape(text)).toEqual({ kind: "folded", summary: `${"a".repeat(100)}…`, text });
  });

  it.each<[string, string, boolean]>([
    ["an index name", "logs-2024", true],
    ["a UUID", "5c56c793-69f3-4fbf-87e6-c4bf54c28c26", true],
    ["40 characters", "x".repeat(40), true],
    ["41 characters", "x".repeat(41), false],
    ["a sentence", "disk full", false],
    ["a tab", "a\tb", false],
  ])("keeps %s on one line: %s", (_case, text, whole) => {
    expect(keepsWhole(text)).toBe(whole);
  });

  it("keeps rows with a non-null cell that contains the filter, ignoring case, as one substring", () => {
    const rows = [
      ["Orders", null],
      [null, "order items"],
      ["users", "ACTIVE"],
    ];
    expect(filterTableRows(rows, "ORDER")).toEqual(rows.slice(0, 2));
    expect(filterTableRows(rows, "order items")).toEqual([rows[1]]);
    expect(filterTableRows(rows, "users active")).toEqual([]);
    expect(filterTableRows(rows, "null")).toEqual([]);
    expect(filterTableRows(rows, "")).toEqual(rows);
  });

  it("writes headers with blanks for underscores", () => {
    expect(headerText("index_scan_count")).toBe("index scan count");
  });

  const rowsOf = (count: number) => Array.from({ length: count }, (_, index) => [String(index)]);
  it.each<[string, string | undefined, boolean, number, number, string]>([
    ["a table stopped at its row limit", "From the catalog.", true, 5000, 5000, `From the catalog. Showing the first ${(5000).toLocaleString()} records; narrow the query in Console to see others.`],
    ["a whole table", undefined, false, 5000, 5000, ""],
    // Rows let go to fit the request's memory keep the count the back end read.
    ["a table cut again past its count", undefined, true, 5000, 1200, `Showing the first ${(1200).toLocaleString()} records; narrow the query in Console to see others.`],
  ])("footnotes %s", (_, note, truncated, rowCount, arrived, text) => {
    expect(tableFootnote(note, { truncated, row_count: rowCount, rows: rowsOf(arrived) })).toBe(text);
  });

  it("reads a table report, cells that are not text as null", () => {
    expect(
      readTableReport({ columns: ["a", "b"], rows: [["1", 2], ["x"]], row_count: 2, truncated: true, warnings: ["slow"] }),
    ).toEqual({ columns: ["a", "b"], rows: [["1", null], ["x", null]], row_count: 2, truncated: true, warnings: ["slow"] });
    expect(readTableReport(null)).toEqual({ columns: [], rows: [], row_count: 0, truncated: false, warnings: [] });
  });
});
