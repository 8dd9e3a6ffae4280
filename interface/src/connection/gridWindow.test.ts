import { describe, expect, it } from "vitest";
import {
  COLUMN_OVERSCAN,
  INDEX_WIDTH,
  MAX_COLUMN_WIDTH,
  MIN_COLUMN_WIDTH,
  ROW_HEIGHT,
  ROW_OVERSCAN,
  activeOutside,
  centredRow,
  columnOffsets,
  fillWidths,
  rowAt,
  rowTop,
  rowsHeight,
  columnWidths,
  gridWindow,
  revealCell,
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

  it.each([
    // 32 hexadecimal digits (an md5) at 7.5 and at 8 pixels a character: each whole, with room to spare.
    [7.5, "c4ca4238a0b923820dcc509a6f75849b", 32 * 7.5],
    [8, "c4ca4238a0b923820dcc509a6f75849b", 32 * 8],
    // Wide characters take two columns, a combining mark none.
    [7.5, "漢字テーブル漢字テーブル漢字テーブル", 18 * 2 * 7.5],
    [7.5, "e\u0301".repeat(30), 30 * 7.5],
  ])("gives a cell at %d pixels a character more than its text: %s", (advance, text, textWidth) => {
    const [width = 0] = columnWidths(["c"], [[text]], advance);
    expect(width).toBeGreaterThan(textWidth + 20);
    expect(width).toBeLessThan(textWidth + 30);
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

describe("the active cell in a virtual window", () => {
  const window = { firstRow: 10, endRow: 40, firstColumn: 2, endColumn: 8 };
  it.each([
    ["inside the window: nothing more to draw", { row: 12, column: 3 }, { row: null, column: null }],
    ["a row above the window", { row: 0, column: 3 }, { row: 0, column: null }],
    ["the window's end row is outside it", { row: 40, column: 3 }, { row: 40, column: null }],
    ["a column right of the window", { row: 12, column: 8 }, { row: null, column: 8 }],
    ["both outside", { row: 999, column: 0 }, { row: 999, column: 0 }],
    ["no active cell (an empty result)", null, { row: null, column: null }],
  ])("%s", (_, active, expected) => {
    expect(activeOutside(window, active)).toEqual(expected);
  });

  // Ten columns of 100 pixels; the rows' area is 10 rows high, the cells' area 300 pixels wide.
  const offsets = columnOffsets(Array.from({ length: 10 }, () => 100));
  const at = (scrollTop: number, scrollLeft: number) => ({ scrollTop, scrollLeft, width: INDEX_WIDTH + 300, height: 10 * ROW_HEIGHT });
  it.each([
    ["a cell in view does not scroll", at(0, 0), 3, 1, { scrollTop: 0, scrollLeft: 0 }],
    ["a row under the view scrolls to be the last", at(0, 0), 10, 0, { scrollTop: ROW_HEIGHT, scrollLeft: 0 }],
    ["a row above the view scrolls to be the first, below the header", at(20 * ROW_HEIGHT, 0), 5, 0, { scrollTop: 5 * ROW_HEIGHT, scrollLeft: 0 }],
    ["a column right of the view scrolls to end at its edge", at(0, 0), 0, 4, { scrollTop: 0, scrollLeft: 200 }],
    ["a column behind the row numbers scrolls to follow them", at(0, 350), 0, 2, { scrollTop: 0, scrollLeft: 200 }],
    ["the first cell scrolls back to the start", at(500, 700), 0, 0, { scrollTop: 0, scrollLeft: 0 }],
  ])("%s", (_, viewport, row, column, expected) => {
    expect(revealCell(viewport, row, offsets, column)).toEqual(expected);
  });

  it("shows the start of a cell wider than the view", () => {
    const wide = columnOffsets([100, 900]);
    expect(revealCell(at(0, 0), 0, wide, 1).scrollLeft).toBe(100);
  });
});

describe("fillWidths", () => {
  it.each([
    ["a grid as wide as its box keeps its widths", [100, 200], 300, null, [100, 200]],
    ["a wider grid keeps its widths, and scrolls", [100, 200], 250, null, [100, 200]],
    ["the spare room is spread by width", [100, 200], 600, null, [200, 400]],
    ["rounding leaves no pixel over", [100, 100, 100], 400, null, [133, 133, 134]],
    ["a column that gives way takes it all", [100, 200, 50], 500, 1, [100, 350, 50]],
    ["in a box too narrow the column that gives way narrows", [100, 200, 50], 300, 1, [100, 150, 50]],
    ["down to its floor, and the grid scrolls", [100, 200, 50], 200, 1, [100, 120, 50]],
    ["a column already under its floor stays as it is", [100, 90, 50], 200, 1, [100, 90, 50]],
  ])("%s", (_, widths, room, giver, expected) => {
    expect(fillWidths(widths, room, giver, 120)).toEqual(expected);
  });
});

describe("rows with an open row's details", () => {
  // Rows 40 pixels high; row 3 is open, its details 100 pixels high.
  const layout = { height: 40, open: 3, detail: 100 };
  it.each([
    [0, 0],
    [3, 120],
    [4, 260],
    [10, 500],
  ])("row %i starts at %i", (row, top) => {
    expect(rowTop(layout, row)).toBe(top);
  });

  it.each([
    [0, 0],
    [159, 3],
    // In the details: still the open row.
    [160, 3],
    [259, 3],
    [260, 4],
    [-5, 0],
  ])("at %i pixels lies row %i", (y, row) => {
    expect(rowAt(layout, y)).toBe(row);
  });

  it("adds the details to the height only while the open row is among the rows", () => {
    expect(rowsHeight(layout, 20)).toBe(900);
    expect(rowsHeight({ ...layout, open: null }, 20)).toBe(800);
    expect(rowsHeight(layout, 2)).toBe(80);
  });

  it("draws the open row while only its details are in view", () => {
    const offsets = columnOffsets([100], 0);
    expect(gridWindow({ scrollTop: 170, scrollLeft: 0, width: 100, height: 60 }, 20, offsets, layout)).toMatchObject({
      firstRow: 0,
      endRow: 4 + ROW_OVERSCAN,
    });
  });

  it.each([
    ["a row in the middle", { ...layout, open: null }, 10, 400 - 180],
    ["an open row with its details", { ...layout, open: 8 }, 8, 320 - 130],
    ["the first rows stay at the top", layout, 1, 0],
    ["the last rows stay at the bottom", { ...layout, open: null }, 19, 800 - 400],
  ])("centres %s", (_, rows, row, scrollTop) => {
    expect(centredRow(rows, row, 400, 20)).toBe(scrollTop);
  });

  it("reveals a cell of a grid without row numbers from its own left edge", () => {
    const offsets = columnOffsets([100, 100, 100], 0);
    expect(revealCell({ scrollTop: 0, scrollLeft: 150, width: 200, height: 200 }, 0, offsets, 1, layout)).toEqual({ scrollTop: 0, scrollLeft: 100 });
    expect(revealCell({ scrollTop: 0, scrollLeft: 0, width: 200, height: 200 }, 5, offsets, 0, layout).scrollTop).toBe(rowTop(layout, 5) + 40 - 200);
  });
});
