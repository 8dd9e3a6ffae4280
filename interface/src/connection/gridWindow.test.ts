import { describe, expect, it } from "vitest";
import {
  COLUMN_OVERSCAN,
  INDEX_WIDTH,
  MAX_COLUMN_WIDTH,
  MIN_COLUMN_WIDTH,
  ROW_HEIGHT,
  ROW_OVERSCAN,
  columnOffsets,
  columnWidths,
  gridWindow,
  selectedRows,
} from "./gridWindow";

describe("columnWidths", () => {
  it("sizes by the longest text between the floor and the 360-pixel cut", () => {
    const widths = columnWidths(["id", "a_rather_long_column_name", "body"], [
      ["1", "x", "y".repeat(500)],
      [null, null, "short"],
    ]);
    expect(widths[0]).toBe(MIN_COLUMN_WIDTH);
    expect(widths[1]).toBeGreaterThan(MIN_COLUMN_WIDTH);
    expect(widths[1]).toBeLessThan(MAX_COLUMN_WIDTH);
    expect(widths[2]).toBe(MAX_COLUMN_WIDTH);
  });

  it("places columns after the row-number column", () => {
    expect(columnOffsets([100, 200])).toEqual([INDEX_WIDTH, INDEX_WIDTH + 100, INDEX_WIDTH + 300]);
  });
});

describe("gridWindow", () => {
  const offsets = columnOffsets(Array.from({ length: 128 }, () => 100));
  const viewport = { scrollTop: 0, scrollLeft: 0, width: 1000, height: 480 };

  it("draws the first screen and a few more at the top left", () => {
    expect(gridWindow(viewport, 1000, offsets)).toEqual({
      firstRow: 0,
      endRow: Math.ceil(480 / ROW_HEIGHT) + ROW_OVERSCAN,
      firstColumn: 0,
      endColumn: 10 + COLUMN_OVERSCAN,
    });
  });

  it("follows the scroll position with overscan on both sides", () => {
    const window = gridWindow({ ...viewport, scrollTop: 500 * ROW_HEIGHT, scrollLeft: 50 * 100 + INDEX_WIDTH }, 1000, offsets);
    expect(window.firstRow).toBe(500 - ROW_OVERSCAN);
    expect(window.endRow).toBe(500 + Math.ceil(480 / ROW_HEIGHT) + ROW_OVERSCAN);
    expect(window.firstColumn).toBe(50 - COLUMN_OVERSCAN);
    expect(window.endColumn).toBe(60 + 1 + COLUMN_OVERSCAN);
  });

  it("stops at the last row and column", () => {
    const window = gridWindow({ ...viewport, scrollTop: 1e6, scrollLeft: 1e6 }, 1000, offsets);
    expect(window.endRow).toBe(1000);
    expect(window.endColumn).toBe(128);
    expect(gridWindow(viewport, 3, columnOffsets([]))).toEqual({ firstRow: 0, endRow: 3, firstColumn: 0, endColumn: 0 });
  });
});

describe("selectedRows", () => {
  it.each([
    [5, 5, true, null],
    [5, 5, false, { header: false, first: 5, last: 5 }],
    [9, 3, false, { header: false, first: 3, last: 9 }],
    [-1, 2, false, { header: true, first: 0, last: 2 }],
  ])("from row %i to row %i (same cell %s)", (anchor, focus, sameCell, expected) => {
    expect(selectedRows(anchor, focus, sameCell)).toEqual(expected);
  });
});
