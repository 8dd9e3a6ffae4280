// How the keyboard moves a table's active cell: the one cell of a grid that
// is a tab stop, and what Shift+F10 opens the cell menu on. Positions count
// value cells only: the row-number column and header rows are not among them.

export interface CellPosition {
  row: number;
  column: number;
}

export interface GridSize {
  rows: number;
  columns: number;
  /** Rows that fit the view at once: what Page Up and Page Down move by. */
  pageRows: number;
}

export interface CellKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** The active cell kept inside a table that may have shrunk; null for a table without cells. */
export function clampCell(cell: CellPosition, size: Pick<GridSize, "rows" | "columns">): CellPosition | null {
  if (size.rows <= 0 || size.columns <= 0) return null;
  return { row: clamp(cell.row, 0, size.rows - 1), column: clamp(cell.column, 0, size.columns - 1) };
}

/**
 * Where a key moves the active cell, or null when the key is not one of the
 * grid's, so the page keeps it (Tab, Shift+arrows for the text selection,
 * Alt for the window's own keys). At an edge the cell stays where it is.
 */
export function movedCell(cell: CellPosition, key: CellKey, size: GridSize): CellPosition | null {
  const from = clampCell(cell, size);
  if (from === null || key.altKey || key.shiftKey) return null;
  const toCorner = key.ctrlKey || key.metaKey;
  const page = Math.max(1, size.pageRows);
  const to = (row: number, column: number) => clampCell({ row, column }, size);
  switch (key.key) {
    case "ArrowUp":
      return toCorner ? null : to(from.row - 1, from.column);
    case "ArrowDown":
      return toCorner ? null : to(from.row + 1, from.column);
    case "ArrowLeft":
      return toCorner ? null : to(from.row, from.column - 1);
    case "ArrowRight":
      return toCorner ? null : to(from.row, from.column + 1);
    case "Home":
      return toCorner ? to(0, 0) : to(from.row, 0);
    case "End":
      return toCorner ? to(size.rows - 1, size.columns - 1) : to(from.row, size.columns - 1);
    case "PageUp":
      return toCorner ? null : to(from.row - page, from.column);
    case "PageDown":
      return toCorner ? null : to(from.row + page, from.column);
    default:
      return null;
  }
}
