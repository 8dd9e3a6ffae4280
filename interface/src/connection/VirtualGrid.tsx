import {
  memo,
  useCallback,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type FocusEvent,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import type { Cell } from "../console/consoleOutput";
import { statementTsv } from "../console/consoleOutput";
import { registerRowTexts } from "../frame/tableCells";
import { clampCell, movedCell, type CellPosition } from "./gridKeys";
import {
  CHARACTER_WIDTH,
  INDEX_WIDTH,
  activeOutside,
  ROW_HEIGHT,
  columnOffsets,
  columnWidths,
  drawnIndexes,
  gridWindow,
  revealCell,
  sameWindow,
  selectedRows,
  type GridWindow,
} from "./gridWindow";

/**
 * How a grid other than a console result draws its cells: what a cell shows
 * (a pill for a key's type, say), a class per column (numbers to the right)
 * and the least width of each column. Give a stable object: rows are drawn
 * again when it changes.
 */
export interface GridPresentation {
  cell?: (column: number, cell: Cell) => ReactNode;
  columnClass?: (column: number) => string | undefined;
  minWidths?: readonly number[];
}

export interface VirtualGridProps {
  columns: readonly string[];
  rows: readonly (readonly Cell[])[];
  label?: string | undefined;
  presentation?: GridPresentation | undefined;
}

const HEADER_HEIGHT = 30;
// The grid's top and bottom border lines.
const BORDERS = 2;
const MAX_BODY_HEIGHT = 480;
// Without layout (tests, a hidden tab) the grid draws as if it had this width.
const FALLBACK_WIDTH = 1280;

interface RowProps {
  index: number;
  cells: readonly Cell[];
  firstColumn: number;
  endColumn: number;
  /** The row's active cell, or -1: the one cell of the grid that is a tab stop. */
  activeColumn: number;
  widths: readonly number[];
  offsets: readonly number[];
  presentation: GridPresentation | undefined;
}

const ResultRow = memo(function ResultRow({ index, cells, firstColumn, endColumn, activeColumn, widths, offsets, presentation }: RowProps) {
  const drawn = [];
  const outside = activeColumn >= 0 && (activeColumn < firstColumn || activeColumn >= endColumn);
  for (const column of drawnIndexes(firstColumn, endColumn, outside ? activeColumn : null)) {
    const cell = cells[column] ?? null;
    const extra = presentation?.columnClass?.(column);
    drawn.push(
      <div
        key={column}
        role="gridcell"
        aria-colindex={column + 2}
        tabIndex={column === activeColumn ? 0 : -1}
        className={(cell === null ? "result-cell null-cell" : "result-cell") + (extra === undefined ? "" : ` ${extra}`)}
        style={{ left: offsets[column], width: widths[column] }}
        title={cell ?? "NULL"}
      >
        {presentation?.cell === undefined ? (cell ?? "NULL") : presentation.cell(column, cell)}
      </div>,
    );
  }
  // Only the columns in view are drawn; Copy row takes the whole row. The row
  // number is the row's header, not one of its values.
  const whole = useCallback(
    (element: HTMLDivElement | null) => {
      if (element !== null) registerRowTexts(element, () => cells.map((cell) => cell ?? "NULL"));
    },
    [cells],
  );
  return (
    <div ref={whole} role="row" aria-rowindex={index + 2} className="result-row" data-row={index} style={{ top: index * ROW_HEIGHT }}>
      <div role="rowheader" aria-colindex={1} className="result-index">
        {index + 1}
      </div>
      {drawn}
    </div>
  );
});

const PROBE_CHARACTERS = 40;

/**
 * The advance of one character of the grid's font as the browser draws it,
 * measured on a hidden run of characters in the grid and again when a font
 * arrives; the nominal advance until then, and without layout.
 */
function useCharacterWidth(): [RefObject<HTMLSpanElement | null>, number] {
  const probe = useRef<HTMLSpanElement>(null);
  const [advance, setAdvance] = useState(CHARACTER_WIDTH);
  useLayoutEffect(() => {
    const measure = () => {
      const width = probe.current?.getBoundingClientRect().width ?? 0;
      if (width > 0) setAdvance(width / PROBE_CHARACTERS);
    };
    measure();
    const fonts = typeof document.fonts === "undefined" ? undefined : document.fonts;
    fonts?.addEventListener("loadingdone", measure);
    return () => {
      fonts?.removeEventListener("loadingdone", measure);
    };
  }, []);
  return [probe, advance];
}

/** The closest grid row of a node: its index, -1 for the header, undefined outside the grid. */
function rowOf(node: Node | null): { row: number; cell: Element | null } | undefined {
  const element = node instanceof Element ? node : node?.parentElement;
  const row = element?.closest("[data-row]");
  if (row === null || row === undefined) return undefined;
  return { row: Number(row.getAttribute("data-row")), cell: element?.closest("[role=gridcell],[role=columnheader],[role=rowheader]") ?? null };
}

/** The position of a value cell of the grid, or null for anything else (the row numbers, the header). */
function positionOf(target: EventTarget): CellPosition | null {
  if (!(target instanceof HTMLElement) || target.getAttribute("role") !== "gridcell") return null;
  const row = Number(target.closest("[data-row]")?.getAttribute("data-row"));
  const column = Number(target.getAttribute("aria-colindex")) - 2;
  return Number.isInteger(row) && row >= 0 && column >= 0 ? { row, column } : null;
}

/**
 * Rows of text cells as a grid with a row-number column (the virtual layout
 * of DataTable). Only the rows and columns in view (and a few around them)
 * are drawn; copying a selection that spans cells copies the whole rows it
 * covers as TSV, drawn or not.
 */
export function VirtualGrid({ columns, rows, label, presentation }: VirtualGridProps) {
  const minWidths = presentation?.minWidths;
  const [probe, advance] = useCharacterWidth();
  const widths = useMemo(
    () => columnWidths(columns, rows, advance).map((width, column) => Math.max(width, minWidths?.[column] ?? 0)),
    [columns, rows, minWidths, advance],
  );
  const offsets = useMemo(() => columnOffsets(widths), [widths]);
  const totalWidth = offsets[offsets.length - 1] ?? INDEX_WIDTH;
  const bodyHeight = rows.length * ROW_HEIGHT;
  const viewHeight = Math.min(bodyHeight, MAX_BODY_HEIGHT);
  const scroller = useRef<HTMLDivElement>(null);

  const measure = useCallback(
    (element: HTMLDivElement | null): GridWindow => {
      const width = element !== null && element.clientWidth > 0 ? element.clientWidth : FALLBACK_WIDTH;
      const height = element !== null && element.clientHeight > 0 ? element.clientHeight - HEADER_HEIGHT : viewHeight;
      return gridWindow(
        { scrollTop: element?.scrollTop ?? 0, scrollLeft: element?.scrollLeft ?? 0, width, height },
        rows.length,
        offsets,
      );
    },
    [rows.length, offsets, viewHeight],
  );
  const [view, setView] = useState<GridWindow>(() => measure(null));
  // A horizontal scroll bar that takes room inside the grid gets that room added,
  // so a short result is not scrolled by the bar's height.
  const [scrollBar, setScrollBar] = useState(0);
  const follow = useCallback(() => {
    const next = measure(scroller.current);
    setView((current) => (sameWindow(current, next) ? current : next));
  }, [measure]);
  const update = useCallback(() => {
    follow();
    const element = scroller.current;
    if (element !== null && element.offsetHeight > 0) {
      setScrollBar(Math.max(0, element.offsetHeight - element.clientHeight - BORDERS));
    }
  }, [follow]);

  useLayoutEffect(() => {
    update();
    const element = scroller.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => {
      observer.disconnect();
    };
  }, [update]);

  // One active cell, moved by the keyboard and by a click; it stays drawn
  // wherever the grid scrolls, so focus is never lost with an undrawn row.
  const [activeCell, setActiveCell] = useState<CellPosition>({ row: 0, column: 0 });
  const active = clampCell(activeCell, { rows: rows.length, columns: columns.length });
  const revealPending = useRef(false);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!revealPending.current || element === null || active === null) return;
    revealPending.current = false;
    const next = revealCell(
      { scrollTop: element.scrollTop, scrollLeft: element.scrollLeft, width: element.clientWidth, height: element.clientHeight - HEADER_HEIGHT },
      active.row,
      offsets,
      active.column,
    );
    element.scrollTop = next.scrollTop;
    element.scrollLeft = next.scrollLeft;
    follow();
    // The grid is scrolled here rather than by focus(), which would ignore the sticky header
    // and row numbers; the page still scrolls the grid itself into view.
    const cell = element.querySelector<HTMLElement>('[role="gridcell"][tabindex="0"]');
    cell?.focus({ preventScroll: true });
    cell?.scrollIntoView({ block: "nearest", inline: "nearest" });
  });
  const moveByKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const from = positionOf(event.target);
    if (from === null) return;
    const pageRows = Math.floor((event.currentTarget.clientHeight - HEADER_HEIGHT) / ROW_HEIGHT);
    const to = movedCell(from, event.nativeEvent, { rows: rows.length, columns: columns.length, pageRows });
    if (to === null) return;
    event.preventDefault();
    revealPending.current = true;
    setActiveCell(to);
  };
  const followFocus = (event: FocusEvent<HTMLDivElement>) => {
    const at = positionOf(event.target);
    if (at !== null && (at.row !== active?.row || at.column !== active.column)) setActiveCell(at);
  };

  const copyRows = (event: ClipboardEvent<HTMLDivElement>) => {
    const selection = document.getSelection();
    if (selection === null || selection.isCollapsed) return;
    const anchor = rowOf(selection.anchorNode);
    const focus = rowOf(selection.focusNode);
    if (anchor === undefined || focus === undefined) return;
    const covered = selectedRows(anchor.row, focus.row, anchor.cell !== null && anchor.cell === focus.cell);
    if (covered === null) return;
    const text = statementTsv(columns, rows.slice(covered.first, covered.last + 1));
    // Without the header the first line of the TSV is dropped.
    event.clipboardData.setData("text/plain", covered.header ? text : text.slice(text.indexOf("\n") + 1));
    event.preventDefault();
  };

  const header = useCallback(
    (element: HTMLDivElement | null) => {
      if (element !== null) registerRowTexts(element, () => columns);
    },
    [columns],
  );

  const outside = activeOutside(view, active);
  const drawnRows = [];
  for (const index of drawnIndexes(view.firstRow, view.endRow, outside.row)) {
    drawnRows.push(
      <ResultRow
        key={index}
        index={index}
        cells={rows[index] ?? []}
        firstColumn={view.firstColumn}
        endColumn={view.endColumn}
        activeColumn={active?.row === index ? active.column : -1}
        widths={widths}
        offsets={offsets}
        presentation={presentation}
      />,
    );
  }
  const headers = [];
  for (const column of drawnIndexes(view.firstColumn, view.endColumn, outside.column)) {
    headers.push(
      <div
        key={column}
        role="columnheader"
        aria-colindex={column + 2}
        className="result-cell"
        style={{ left: offsets[column], width: widths[column] }}
        title={columns[column]}
      >
        {columns[column]}
      </div>,
    );
  }

  return (
    <div
      ref={scroller}
      className="result-grid"
      // A grid while it has cells: Tab enters at the active cell and the keys move it.
      role={active === null ? "table" : "grid"}
      aria-label={label ?? "Result rows"}
      aria-readonly={active === null ? undefined : true}
      // Without cells the box itself is the tab stop, so the keyboard scrolls a wide header:
      // WebKitGTK does not make a scroller a tab stop by itself.
      tabIndex={active === null ? 0 : undefined}
      aria-rowcount={rows.length + 1}
      aria-colcount={columns.length + 1}
      style={{ height: viewHeight + HEADER_HEIGHT + BORDERS + scrollBar }}
      onScroll={follow}
      onCopy={copyRows}
      onKeyDown={moveByKey}
      onFocus={followFocus}
    >
      <div className="result-probe" aria-hidden="true">
        <span ref={probe}>{"0".repeat(PROBE_CHARACTERS)}</span>
      </div>
      <div role="rowgroup" className="result-head" style={{ width: totalWidth }}>
        <div ref={header} role="row" aria-rowindex={1} className="result-row" data-row={-1}>
          <div role="columnheader" aria-colindex={1} className="result-index">
            #
          </div>
          {headers}
        </div>
      </div>
      <div role="rowgroup" className="result-body" style={{ width: totalWidth, height: bodyHeight }}>
        {drawnRows}
      </div>
    </div>
  );
}
