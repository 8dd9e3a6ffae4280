// What the context menu counts as a table cell and its row: cells of an HTML
// table and of a grid drawn with ARIA roles (the console's result grid) alike.

/** Any table cell: HTML cells and ARIA cells, headers included. */
const CELL = 'td, th, [role="cell"], [role="gridcell"], [role="columnheader"], [role="rowheader"]';
const ROW = 'tr, [role="row"]';

// A grid that draws only the columns in view registers each drawn row's full
// texts here, so Copy row copies the whole row and not just what is drawn.
const fullRows = new WeakMap<Element, () => readonly string[]>();

/** Registers the texts Copy row takes for a row element of a grid that does not draw every cell. */
export function registerRowTexts(row: Element, texts: () => readonly string[]): void {
  fullRows.set(row, texts);
}

// A cell that holds a row's control (its disclosure button), not one of its values.
const CONTROL = ".row-control";

/** The table cell an element is in, or null. */
export function cellOf(target: Element): Element | null {
  const cell = target.closest(CELL);
  return cell?.matches(CONTROL) === true ? null : cell;
}

/** A row's cells that hold its values: what Copy row takes and what the keyboard moves through. */
export function valueCells<T extends Element>(cells: readonly T[]): T[] {
  return cells.filter((each) => !each.matches(CONTROL));
}

/** The texts of the row a cell is in, or null for a cell outside any row. */
export function rowTextsOf(cell: Element): readonly string[] | null {
  const row = cell.closest(ROW);
  if (row === null) return null;
  const registered = fullRows.get(row);
  if (registered !== undefined) return registered();
  const cells = row instanceof HTMLTableRowElement ? [...row.cells] : [...row.querySelectorAll(CELL)].filter((each) => each.closest(ROW) === row);
  return valueCells(cells).map((each) => each.textContent);
}
