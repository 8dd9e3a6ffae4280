import { describe, expect, it } from "vitest";
import { clampCell, movedCell, type CellPosition, type GridSize } from "./gridKeys";

const press = (key: string, modifiers: { ctrl?: boolean; meta?: boolean; alt?: boolean; shift?: boolean } = {}) => ({
  key,
  ctrlKey: modifiers.ctrl === true,
  metaKey: modifiers.meta === true,
  altKey: modifiers.alt === true,
  shiftKey: modifiers.shift === true,
});

const table: GridSize = { rows: 100, columns: 5, pageRows: 10 };
const oneRow: GridSize = { rows: 1, columns: 3, pageRows: 10 };
const empty: GridSize = { rows: 0, columns: 5, pageRows: 10 };
const noColumns: GridSize = { rows: 4, columns: 0, pageRows: 10 };

describe("movedCell", () => {
  const cases: [string, CellPosition, ReturnType<typeof press>, GridSize, CellPosition | null][] = [
    ["down one row", { row: 3, column: 2 }, press("ArrowDown"), table, { row: 4, column: 2 }],
    ["up one row", { row: 3, column: 2 }, press("ArrowUp"), table, { row: 2, column: 2 }],
    ["left one cell", { row: 3, column: 2 }, press("ArrowLeft"), table, { row: 3, column: 1 }],
    ["right one cell", { row: 3, column: 2 }, press("ArrowRight"), table, { row: 3, column: 3 }],
    ["up at the first row stays", { row: 0, column: 2 }, press("ArrowUp"), table, { row: 0, column: 2 }],
    ["down at the last row stays", { row: 99, column: 2 }, press("ArrowDown"), table, { row: 99, column: 2 }],
    ["left at the first column stays", { row: 3, column: 0 }, press("ArrowLeft"), table, { row: 3, column: 0 }],
    ["right at the last column stays", { row: 3, column: 4 }, press("ArrowRight"), table, { row: 3, column: 4 }],
    ["Home: the row's first cell", { row: 3, column: 2 }, press("Home"), table, { row: 3, column: 0 }],
    ["End: the row's last cell", { row: 3, column: 2 }, press("End"), table, { row: 3, column: 4 }],
    ["Ctrl+Home: the table's first cell", { row: 30, column: 2 }, press("Home", { ctrl: true }), table, { row: 0, column: 0 }],
    ["Ctrl+End: the table's last cell", { row: 3, column: 2 }, press("End", { ctrl: true }), table, { row: 99, column: 4 }],
    ["⌘End as Ctrl+End", { row: 3, column: 2 }, press("End", { meta: true }), table, { row: 99, column: 4 }],
    ["Page Down: a screen of rows", { row: 3, column: 2 }, press("PageDown"), table, { row: 13, column: 2 }],
    ["Page Up: a screen of rows", { row: 30, column: 2 }, press("PageUp"), table, { row: 20, column: 2 }],
    ["Page Down near the end stops at the last row", { row: 95, column: 1 }, press("PageDown"), table, { row: 99, column: 1 }],
    ["Page Up near the start stops at the first row", { row: 4, column: 1 }, press("PageUp"), table, { row: 0, column: 1 }],
    ["a view too short for a row still pages by one", { row: 4, column: 1 }, press("PageDown"), { ...table, pageRows: 0 }, { row: 5, column: 1 }],
    ["one row: down stays", { row: 0, column: 1 }, press("ArrowDown"), oneRow, { row: 0, column: 1 }],
    ["one row: Page Down stays", { row: 0, column: 1 }, press("PageDown"), oneRow, { row: 0, column: 1 }],
    ["one row: Ctrl+End is its last cell", { row: 0, column: 0 }, press("End", { ctrl: true }), oneRow, { row: 0, column: 2 }],
    ["a cell beyond a shrunk table moves from the nearest", { row: 150, column: 9 }, press("ArrowUp"), table, { row: 98, column: 4 }],
    ["an empty table has nothing to move", { row: 0, column: 0 }, press("ArrowDown"), empty, null],
    ["a table without columns has nothing to move", { row: 0, column: 0 }, press("Home"), noColumns, null],
    ["Tab is the page's", { row: 3, column: 2 }, press("Tab"), table, null],
    ["Shift+arrows are the text selection's", { row: 3, column: 2 }, press("ArrowDown", { shift: true }), table, null],
    ["Alt+arrows are the window's", { row: 3, column: 2 }, press("ArrowLeft", { alt: true }), table, null],
    ["Ctrl+arrows are not the grid's", { row: 3, column: 2 }, press("ArrowDown", { ctrl: true }), table, null],
    ["Shift+F10 opens the menu, it does not move", { row: 3, column: 2 }, press("F10", { shift: true }), table, null],
  ];
  it.each(cases)("%s", (_, from, key, size, expected) => {
    expect(movedCell(from, key, size)).toEqual(expected);
  });
});

describe("clampCell", () => {
  it("keeps the active cell inside a table that shrank, and has none for an empty one", () => {
    expect(clampCell({ row: 7, column: 9 }, { rows: 3, columns: 2 })).toEqual({ row: 2, column: 1 });
    expect(clampCell({ row: 1, column: 1 }, { rows: 3, columns: 2 })).toEqual({ row: 1, column: 1 });
    expect(clampCell({ row: 0, column: 0 }, { rows: 0, columns: 2 })).toBeNull();
  });
});
