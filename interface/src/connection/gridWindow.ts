// The geometry of a virtual table's grid: column widths estimated from the
// text, and the window of rows and columns that is drawn for a scroll
// position. Only that window is in the page, so 1,000 × 128 cells stay
// responsive.

import { clusterColumns, clustersOf, type Cell } from "../console/consoleOutput";

export const ROW_HEIGHT = 28;
export const INDEX_WIDTH = 56;
/** A cell is cut at 360 pixels; its tooltip holds the whole value. */
export const MAX_COLUMN_WIDTH = 360;
export const MIN_COLUMN_WIDTH = 64;
// JetBrains Mono advances 0.6 em; cells are set at 12.5 px. The grid measures the
// advance its font is drawn with, which may be rounded up to whole pixels.
export const CHARACTER_WIDTH = 7.5;
const CELL_PADDING = 22;
/** The padding of a view's grid (DataGrid), whose tables hold more columns in less room. */
export const VIEW_CELL_PADDING = 16;
// Beyond the text's measured width, so that a value that fits is never cut by a
// fraction of a pixel of its last glyph.
const TEXT_SLACK = 4;
// Rows and columns drawn beyond the visible ones, so a scroll step rarely
// reaches undrawn space.
export const ROW_OVERSCAN = 8;
export const COLUMN_OVERSCAN = 2;

const PRINTABLE_ASCII = /^[\x20-\x7e]*$/;

/** The columns a text takes in fixed-width type: two for a wide character or an emoji, none for a mark. */
export function textColumns(text: string): number {
  if (PRINTABLE_ASCII.test(text)) return text.length;
  return clustersOf(text).reduce((sum, cluster) => sum + Math.max(cluster === "\t" ? 1 : 0, clusterColumns(cluster)), 0);
}

/**
 * Each column's width from the longest of its name and cells, in columns of a
 * character `characterWidth` pixels wide, between MIN_COLUMN_WIDTH and
 * MAX_COLUMN_WIDTH. Null cells read "NULL".
 */
export function columnWidths(
  columns: readonly string[],
  rows: readonly (readonly Cell[])[],
  characterWidth = CHARACTER_WIDTH,
  padding = CELL_PADDING,
): number[] {
  const longest = columns.map(textColumns);
  for (const row of rows) {
    for (let index = 0; index < longest.length; index += 1) {
      const cell = row[index];
      const length = cell === null || cell === undefined ? 4 : textColumns(cell);
      if (length > (longest[index] ?? 0)) longest[index] = length;
    }
  }
  return longest.map((length) =>
    Math.min(MAX_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, Math.ceil(length * characterWidth) + padding + TEXT_SLACK)),
  );
}

/** Left edges of the columns (after the row-number column, if any), and the total width at the end. */
export function columnOffsets(widths: readonly number[], start = INDEX_WIDTH): number[] {
  const offsets = [start];
  for (const width of widths) offsets.push((offsets[offsets.length - 1] ?? 0) + width);
  return offsets;
}

/**
 * Widths that fill the room a grid narrower than its box leaves: all of it to
 * the column that gives way (the one whose text is cut first), or spread over
 * the columns in proportion to their widths. In a grid wider than its box the
 * column that gives way narrows, down to `floor`; the others keep their widths.
 */
export function fillWidths(widths: readonly number[], room: number, giver: number | null = null, floor = 0): number[] {
  const total = widths.reduce((sum, width) => sum + width, 0);
  const spare = Math.floor(room - total);
  const gives = giver !== null && giver >= 0 && giver < widths.length;
  if (gives && spare !== 0) {
    return widths.map((width, column) => (column === giver ? Math.max(Math.min(width, floor), width + spare) : width));
  }
  if (spare <= 0 || total <= 0) return [...widths];
  const grown = widths.map((width) => Math.floor(width + (spare * width) / total));
  // The pixels lost to rounding go to the last column, so the grid ends at the box's edge.
  const left = spare - grown.reduce((sum, width, column) => sum + width - (widths[column] ?? 0), 0);
  grown[grown.length - 1] = (grown[grown.length - 1] ?? 0) + left;
  return grown;
}

/**
 * The rows of a grid top to bottom: each `height` pixels high, and under the
 * open row (if any) its details, `detail` pixels high.
 */
export interface RowLayout {
  height: number;
  open: number | null;
  detail: number;
}

export const plainRows = (height = ROW_HEIGHT): RowLayout => ({ height, open: null, detail: 0 });

/** The top of a row in the rows' area. */
export function rowTop(layout: RowLayout, row: number): number {
  return row * layout.height + (layout.open !== null && row > layout.open ? layout.detail : 0);
}

/** The height of the rows' area. */
export function rowsHeight(layout: RowLayout, count: number): number {
  return count * layout.height + (layout.open !== null && layout.open < count ? layout.detail : 0);
}

/** The row drawn at a height of the rows' area; the open row for its details' height. */
export function rowAt(layout: RowLayout, y: number): number {
  const top = Math.max(0, y);
  if (layout.open === null) return Math.floor(top / layout.height);
  const detailTop = (layout.open + 1) * layout.height;
  if (top < detailTop) return Math.floor(top / layout.height);
  if (top < detailTop + layout.detail) return layout.open;
  return Math.floor((top - layout.detail) / layout.height);
}

/** The scroll position that puts a row (and its details when open) in the middle of a view of that height. */
export function centredRow(layout: RowLayout, row: number, height: number, count: number): number {
  const shown = layout.height + (layout.open === row ? layout.detail : 0);
  const top = rowTop(layout, row) - Math.max(0, (height - shown) / 2);
  return Math.round(Math.min(Math.max(0, rowsHeight(layout, count) - height), Math.max(0, top)));
}

export interface GridWindow {
  firstRow: number;
  endRow: number;
  firstColumn: number;
  endColumn: number;
}

export interface Viewport {
  scrollTop: number;
  scrollLeft: number;
  width: number;
  /** Height of the rows' area, below the header. */
  height: number;
}

/** The last index whose offset is at most x (binary search over ascending offsets). */
function lastAtOrBefore(offsets: readonly number[], x: number): number {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if ((offsets[middle] ?? 0) <= x) low = middle;
    else high = middle - 1;
  }
  return low;
}

/** The rows [firstRow, endRow) and columns [firstColumn, endColumn) to draw. */
export function gridWindow(viewport: Viewport, rowCount: number, offsets: readonly number[], layout: RowLayout = plainRows()): GridWindow {
  const columnCount = offsets.length - 1;
  const top = Math.max(0, viewport.scrollTop);
  const firstRow = Math.max(0, rowAt(layout, top) - ROW_OVERSCAN);
  const endRow = Math.min(rowCount, rowAt(layout, top + Math.max(0, viewport.height - 1)) + 1 + ROW_OVERSCAN);
  if (columnCount <= 0) return { firstRow, endRow, firstColumn: 0, endColumn: 0 };
  const left = Math.max(0, viewport.scrollLeft);
  const first = Math.min(columnCount - 1, lastAtOrBefore(offsets, left));
  const last = Math.min(columnCount - 1, lastAtOrBefore(offsets, left + viewport.width));
  return {
    firstRow,
    endRow,
    firstColumn: Math.max(0, first - COLUMN_OVERSCAN),
    endColumn: Math.min(columnCount, last + 1 + COLUMN_OVERSCAN),
  };
}

export const sameWindow = (a: GridWindow, b: GridWindow) =>
  a.firstRow === b.firstRow && a.endRow === b.endRow && a.firstColumn === b.firstColumn && a.endColumn === b.endColumn;

/**
 * The rows a selection covers, from the rows its two ends lie in (-1 for the
 * header), in order; null when both ends are in the same cell, where the
 * browser's own copy of the selected text is right.
 */
export function selectedRows(anchor: number, focus: number, sameCell: boolean): { header: boolean; first: number; last: number } | null {
  if (sameCell) return null;
  const low = Math.min(anchor, focus);
  const high = Math.max(anchor, focus);
  return { header: low < 0, first: Math.max(0, low), last: high };
}

/**
 * The active cell's row and column when they lie outside the drawn window
 * (null when inside): they are drawn as well, so the focused cell never leaves
 * the page while the grid scrolls by the wheel.
 */
export function activeOutside(window: GridWindow, active: { row: number; column: number } | null): { row: number | null; column: number | null } {
  if (active === null) return { row: null, column: null };
  return {
    row: active.row >= window.firstRow && active.row < window.endRow ? null : active.row,
    column: active.column >= window.firstColumn && active.column < window.endColumn ? null : active.column,
  };
}

/** The indexes from `first` up to `end`, then `outside` when there is one: the rows or columns a window draws. */
export function drawnIndexes(first: number, end: number, outside: number | null): number[] {
  const indexes = [];
  for (let index = first; index < end; index += 1) indexes.push(index);
  if (outside !== null) indexes.push(outside);
  return indexes;
}

/**
 * The scroll position that brings a cell into view with the least movement,
 * below the sticky header (the viewport's height is the rows' area already)
 * and right of the sticky row numbers. A cell wider than the view shows its
 * start.
 */
export function revealCell(
  viewport: Viewport,
  row: number,
  offsets: readonly number[],
  column: number,
  layout: RowLayout = plainRows(),
): { scrollTop: number; scrollLeft: number } {
  const top = rowTop(layout, row);
  let scrollTop = viewport.scrollTop;
  if (top + layout.height > scrollTop + viewport.height) scrollTop = top + layout.height - viewport.height;
  if (top < scrollTop) scrollTop = top;
  // The sticky row numbers cover the columns' first pixels; without them, nothing does.
  const start = offsets[0] ?? INDEX_WIDTH;
  const left = offsets[column] ?? start;
  const right = offsets[column + 1] ?? left;
  let scrollLeft = viewport.scrollLeft;
  if (right > scrollLeft + viewport.width) scrollLeft = right - viewport.width;
  if (left - start < scrollLeft) scrollLeft = left - start;
  return { scrollTop: Math.max(0, scrollTop), scrollLeft: Math.max(0, scrollLeft) };
}
