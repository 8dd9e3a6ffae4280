import { ChevronDown } from "lucide-react";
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
import { followSize } from "../charts/useElementWidth";
import type { Cell } from "../console/consoleOutput";
import { statementTsv } from "../console/consoleOutput";
import { shortLine } from "../format/format";
import { registerRowTexts } from "../frame/tableCells";
import { clampCell, movedCell, type CellPosition } from "./gridKeys";
import {
  CHARACTER_WIDTH,
  INDEX_WIDTH,
  MIN_COLUMN_WIDTH,
  VIEW_CELL_PADDING,
  activeOutside,
  ROW_HEIGHT,
  centredRow,
  columnOffsets,
  columnWidths,
  drawnIndexes,
  fillWidths,
  gridWindow,
  revealCell,
  rowTop,
  rowsHeight,
  sameWindow,
  selectedRows,
  type GridWindow,
  type RowLayout,
} from "./gridWindow";

/**
 * How a grid other than a console result draws its cells: what a cell shows
 * (a pill for a key's type, a figure over its share), a class per column
 * (numbers to the right) and the least width of each column; for a view's
 * table also its rows' height and classes, and no row numbers. Give a stable
 * object: rows are drawn again when it changes.
 */
export interface GridPresentation {
  cell?: (column: number, cell: Cell, row: number) => ReactNode;
  columnClass?: (column: number) => string | undefined;
  minWidths?: readonly number[];
  /** Every row's height; the console's 28 pixels unless given. */
  rowHeight?: number;
  /** The row-number column; drawn unless false (a view's rows have names of their own). */
  rowNumbers?: boolean;
  rowClass?: (row: number) => string | undefined;
  /** The row's key: its `data-row-key`. */
  rowKey?: (row: number) => string;
  /** A grid narrower than its box fills it: the room is spread over the columns, or given to this one. */
  fill?: "spread" | number;
  /** The one row a grid without rows shows. */
  empty?: string;
}

/** Rows that open, one at a time: their details under them, and their disclosure buttons. */
export interface GridDetails {
  open: number | null;
  toggle: (row: number) => void;
  render: (row: number) => ReactNode;
  /** The row as a reader knows it, for its disclosure button ("Details of …"). */
  name: (row: number) => string;
  /** Which rows open; every row when not given. */
  opens?: (row: number) => boolean;
}

/** A row to bring into the middle of the grid and to give focus; a new `seq` asks again. */
export interface GridReveal {
  row: number;
  seq: number;
}

export interface VirtualGridProps {
  columns: readonly string[];
  rows: readonly (readonly Cell[])[];
  label?: string | undefined;
  presentation?: GridPresentation | undefined;
  details?: GridDetails | undefined;
  reveal?: GridReveal | null | undefined;
  /** The texts that size the columns when they are not the cells' (a cell of two lines: its longer one). */
  measureRows?: readonly (readonly Cell[])[] | undefined;
}

const HEADER_HEIGHT = 30;
// The grid's top and bottom border lines.
const BORDERS = 2;
const MAX_BODY_HEIGHT = 480;
// Without layout (tests, a hidden tab) the grid draws as if it had this width.
const FALLBACK_WIDTH = 1280;
// The last, narrow column of rows that open: their disclosure buttons.
const CONTROL_WIDTH = 40;
const EMPTY_HEIGHT = 52;
// What the grid measures its font's advance on: in a fixed-width font any character, in a
// view's proportional one the letters and digits of its figures and names on average.
const PROBE = "0123456789 abcdefghijklmnopqrstuvwxyz_.,%";

interface RowProps {
  index: number;
  /** Where the row's ARIA index stands: after the open row's details, one further. */
  ariaIndex: number;
  top: number;
  height: number;
  cells: readonly Cell[];
  firstColumn: number;
  endColumn: number;
  /** The row's active cell, or -1: the one cell of the grid that is a tab stop. */
  activeColumn: number;
  widths: readonly number[];
  offsets: readonly number[];
  presentation: GridPresentation | undefined;
  /** The row's disclosure: whether it opens, whether it is open, what names it. */
  control: { opens: boolean; open: boolean; name: string; left: number } | null;
  onToggle: ((row: number) => void) | undefined;
}

const ResultRow = memo(function ResultRow({
  index,
  ariaIndex,
  top,
  height,
  cells,
  firstColumn,
  endColumn,
  activeColumn,
  widths,
  offsets,
  presentation,
  control,
  onToggle,
}: RowProps) {
  const drawn = [];
  const numbered = presentation?.rowNumbers !== false;
  const outside = activeColumn >= 0 && (activeColumn < firstColumn || activeColumn >= endColumn);
  for (const column of drawnIndexes(firstColumn, endColumn, outside ? activeColumn : null)) {
    const cell = cells[column] ?? null;
    const extra = presentation?.columnClass?.(column);
    const content = presentation?.cell === undefined ? (cell ?? "NULL") : presentation.cell(column, cell, index);
    const classes = ["result-cell", cell === null ? "null-cell" : "", typeof content === "string" ? "" : "drawn", extra ?? ""];
    drawn.push(
      <div
        key={column}
        role="gridcell"
        aria-colindex={column + (numbered ? 2 : 1)}
        tabIndex={column === activeColumn ? 0 : -1}
        className={classes.filter(Boolean).join(" ")}
        style={{ left: offsets[column], width: widths[column] }}
        title={cell ?? "NULL"}
      >
        {content}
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
  const opens = control?.opens === true && onToggle !== undefined;
  const label = control === null ? "" : `Details of ${shortLine(control.name, 60)}`;
  const rowClass = presentation?.rowClass?.(index);
  const classes = ["result-row", rowClass ?? "", opens ? "openable" : "", control?.open === true ? "open" : ""];
  return (
    <div
      ref={whole}
      role="row"
      aria-rowindex={ariaIndex}
      className={classes.filter(Boolean).join(" ")}
      data-row={index}
      data-row-key={presentation?.rowKey?.(index)}
      style={{ top, height, lineHeight: `${height - 1}px` }}
      onClick={
        opens
          ? () => {
              onToggle(index);
            }
          : undefined
      }
    >
      {numbered && (
        <div role="rowheader" aria-colindex={1} className="result-index">
          {index + 1}
        </div>
      )}
      {drawn}
      {control !== null && (
        <div role="gridcell" className="result-cell row-control" style={{ left: control.left, width: CONTROL_WIDTH }}>
          {opens && (
            // The grid is one tab stop: Enter on a row's cell opens it; the button is for the pointer and is announced.
            <button type="button" tabIndex={-1} className="icon-button disclosure" aria-expanded={control.open} aria-label={label} title={label}>
              <ChevronDown aria-hidden="true" size={14} />
            </button>
          )}
        </div>
      )}
    </div>
  );
});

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
      if (width > 0) setAdvance(width / PROBE.length);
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

/** Follows an element's height from its first layout on: the height an open row's details take. */
function useHeight(element: HTMLElement | null): number {
  const [measured, setMeasured] = useState<{ element: HTMLElement; height: number } | null>(null);
  useLayoutEffect(() => {
    if (element === null) return;
    return followSize(element, () => {
      setMeasured({ element, height: element.offsetHeight });
    });
  }, [element]);
  return measured !== null && measured.element === element ? measured.height : 0;
}

/** The closest grid row of a node: its index, -1 for the header, undefined outside the grid. */
function rowOf(node: Node | null): { row: number; cell: Element | null } | undefined {
  const element = node instanceof Element ? node : node?.parentElement;
  const row = element?.closest("[data-row]");
  if (row === null || row === undefined) return undefined;
  return { row: Number(row.getAttribute("data-row")), cell: element?.closest("[role=gridcell],[role=columnheader],[role=rowheader]") ?? null };
}

/** The position of a value cell of the grid, or null for anything else (the row numbers, the header, a row's disclosure). */
function positionOf(target: EventTarget, firstValueIndex: number): CellPosition | null {
  if (!(target instanceof HTMLElement) || target.getAttribute("role") !== "gridcell" || target.classList.contains("row-control")) return null;
  const row = Number(target.closest("[data-row]")?.getAttribute("data-row"));
  const column = Number(target.getAttribute("aria-colindex")) - firstValueIndex;
  return Number.isInteger(row) && row >= 0 && column >= 0 ? { row, column } : null;
}

/**
 * Rows of text cells as a grid, with a row-number column unless told
 * otherwise (the virtual layout of DataTable). Only the rows and columns in
 * view (and a few around them) are drawn; copying a selection that spans
 * cells copies the whole rows it covers as TSV, drawn or not. Rows may open,
 * one at a time, to their details under them.
 */
export function VirtualGrid({ columns, rows, label, presentation, details, reveal, measureRows }: VirtualGridProps) {
  const minWidths = presentation?.minWidths;
  const numbered = presentation?.rowNumbers !== false;
  const indexWidth = numbered ? INDEX_WIDTH : 0;
  const firstValueIndex = numbered ? 2 : 1;
  const rowHeight = presentation?.rowHeight ?? ROW_HEIGHT;
  const control = details === undefined ? 0 : CONTROL_WIDTH;
  const fill = presentation?.fill;
  const [probe, advance] = useCharacterWidth();
  const [boxWidth, setBoxWidth] = useState(0);
  const sizing = measureRows ?? rows;
  const measured = useMemo(
    () =>
      columnWidths(columns, sizing, advance, numbered ? undefined : VIEW_CELL_PADDING).map((width, column) => Math.max(width, minWidths?.[column] ?? 0)),
    [columns, sizing, minWidths, advance, numbered],
  );
  const widths = useMemo(() => {
    if (fill === undefined || boxWidth <= 0) return measured;
    return fill === "spread"
      ? fillWidths(measured, boxWidth - indexWidth - control)
      : fillWidths(measured, boxWidth - indexWidth - control, fill, minWidths?.[fill] ?? MIN_COLUMN_WIDTH);
  }, [measured, fill, boxWidth, indexWidth, control, minWidths]);
  const offsets = useMemo(() => columnOffsets(widths, indexWidth), [widths, indexWidth]);
  const valuesWidth = offsets[offsets.length - 1] ?? indexWidth;
  const totalWidth = valuesWidth + control;

  const open = details !== undefined && details.open !== null && details.open < rows.length ? details.open : null;
  const [detailElement, setDetailElement] = useState<HTMLDivElement | null>(null);
  const detailHeight = useHeight(open === null ? null : detailElement);
  const layout = useMemo<RowLayout>(() => ({ height: rowHeight, open, detail: open === null ? 0 : detailHeight }), [rowHeight, open, detailHeight]);
  const emptyText = rows.length === 0 ? presentation?.empty : undefined;
  const empty = emptyText !== undefined;
  const bodyHeight = empty ? EMPTY_HEIGHT : rowsHeight(layout, rows.length);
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
        layout,
      );
    },
    [rows.length, offsets, viewHeight, layout],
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
      setBoxWidth(element.clientWidth);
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
      { scrollTop: element.scrollTop, scrollLeft: element.scrollLeft, width: element.clientWidth - control, height: element.clientHeight - HEADER_HEIGHT },
      active.row,
      offsets,
      active.column,
      layout,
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

  // A row asked for from outside the grid (a chart's bar): it comes to the middle of the
  // grid, the page brings it into view, and its first cell takes focus.
  const revealSeq = reveal?.seq;
  const revealRow = reveal?.row;
  const centrePending = useRef(false);
  useLayoutEffect(() => {
    const element = scroller.current;
    if (revealSeq === undefined || revealRow === undefined || element === null || revealRow >= rows.length) return;
    element.scrollTop = centredRow(layout, revealRow, element.clientHeight - HEADER_HEIGHT, rows.length);
    element.scrollLeft = 0;
    follow();
    centrePending.current = true;
    setActiveCell({ row: revealRow, column: 0 });
    // Only a new request moves the grid; the layout it was placed with may change after.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [revealSeq]);
  useLayoutEffect(() => {
    if (!centrePending.current || revealRow === undefined) return;
    const cell = scroller.current?.querySelector<HTMLElement>(`[data-row="${revealRow}"] [role="gridcell"][tabindex="0"]`);
    if (cell === null || cell === undefined) return;
    centrePending.current = false;
    cell.focus({ preventScroll: true });
    cell.scrollIntoView({ behavior: "smooth", block: "center", inline: "nearest" });
  });

  const toggle = details?.toggle;
  const opensRow = useCallback((row: number) => details !== undefined && (details.opens?.(row) ?? true), [details]);
  const moveByKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const from = positionOf(event.target, firstValueIndex);
    if (from === null) return;
    if ((event.key === "Enter" || event.key === " ") && toggle !== undefined && opensRow(from.row) && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      toggle(from.row);
      return;
    }
    const pageRows = Math.floor((event.currentTarget.clientHeight - HEADER_HEIGHT) / rowHeight);
    const to = movedCell(from, event.nativeEvent, { rows: rows.length, columns: columns.length, pageRows });
    if (to === null) return;
    event.preventDefault();
    revealPending.current = true;
    setActiveCell(to);
  };
  const followFocus = (event: FocusEvent<HTMLDivElement>) => {
    const at = positionOf(event.target, firstValueIndex);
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

  // The window follows the grid after it is drawn: rows or columns that have just gone
  // (a filter, a new result) are not drawn meanwhile.
  const shown: GridWindow = {
    firstRow: Math.min(view.firstRow, rows.length),
    endRow: Math.min(view.endRow, rows.length),
    firstColumn: Math.min(view.firstColumn, columns.length),
    endColumn: Math.min(view.endColumn, columns.length),
  };
  const outside = activeOutside(shown, active);
  const drawnRows = [];
  for (const index of drawnIndexes(shown.firstRow, shown.endRow, outside.row)) {
    const ariaIndex = index + 2 + (open !== null && index > open ? 1 : 0);
    drawnRows.push(
      <ResultRow
        key={index}
        index={index}
        ariaIndex={ariaIndex}
        top={rowTop(layout, index)}
        height={rowHeight}
        cells={rows[index] ?? []}
        firstColumn={shown.firstColumn}
        endColumn={shown.endColumn}
        activeColumn={active?.row === index ? active.column : -1}
        widths={widths}
        offsets={offsets}
        presentation={presentation}
        control={details === undefined ? null : { opens: opensRow(index), open: open === index, name: details.name(index), left: valuesWidth }}
        onToggle={toggle}
      />,
    );
    if (index === open && details !== undefined) {
      drawnRows.push(
        <div key="details" ref={setDetailElement} role="row" aria-rowindex={index + 3} className="result-detail-row" style={{ top: rowTop(layout, index) + rowHeight, width: totalWidth }}>
          <div role="gridcell" aria-colindex={1} aria-colspan={columns.length + (numbered ? 1 : 0) + 1} className="result-detail" style={{ width: boxWidth > 0 ? boxWidth : undefined }}>
            {details.render(index)}
          </div>
        </div>,
      );
    }
  }
  const headers = [];
  for (const column of drawnIndexes(shown.firstColumn, shown.endColumn, outside.column)) {
    headers.push(
      <div
        key={column}
        role="columnheader"
        aria-colindex={column + firstValueIndex}
        className={["result-cell", presentation?.columnClass?.(column) ?? ""].filter(Boolean).join(" ")}
        style={{ left: offsets[column], width: widths[column] }}
        title={columns[column]}
      >
        {columns[column]}
      </div>,
    );
  }
  const classes = ["result-grid", numbered ? "" : "view-grid", details === undefined ? "" : "openable-grid"];

  return (
    <div
      ref={scroller}
      className={classes.filter(Boolean).join(" ")}
      // A grid while it has cells: Tab enters at the active cell and the keys move it.
      role={active === null ? "table" : "grid"}
      aria-label={label ?? "Result rows"}
      aria-readonly={active === null ? undefined : true}
      // Without cells the box itself is the tab stop, so the keyboard scrolls a wide header:
      // WebKitGTK does not make a scroller a tab stop by itself.
      tabIndex={active === null ? 0 : undefined}
      aria-rowcount={rows.length + 1 + (open === null ? 0 : 1)}
      aria-colcount={columns.length + (numbered ? 1 : 0) + (details === undefined ? 0 : 1)}
      style={{ height: viewHeight + HEADER_HEIGHT + BORDERS + scrollBar }}
      onScroll={follow}
      onCopy={copyRows}
      onKeyDown={moveByKey}
      onFocus={followFocus}
    >
      <div className="result-probe" aria-hidden="true">
        <span ref={probe}>{PROBE}</span>
      </div>
      <div role="rowgroup" className="result-head" style={{ width: totalWidth }}>
        <div ref={header} role="row" aria-rowindex={1} className="result-row" data-row={-1}>
          {numbered && (
            <div role="columnheader" aria-colindex={1} className="result-index">
              #
            </div>
          )}
          {headers}
          {details !== undefined && (
            <div role="columnheader" className="result-cell row-control" style={{ left: valuesWidth, width: CONTROL_WIDTH }}>
              <span className="visually-hidden">Details</span>
            </div>
          )}
        </div>
      </div>
      <div role="rowgroup" className="result-body" style={{ width: totalWidth, height: bodyHeight }}>
        {empty ? (
          <div role="row" aria-rowindex={2} className="result-row result-empty" style={{ height: EMPTY_HEIGHT, width: boxWidth > 0 ? boxWidth : undefined }}>
            <div role="cell" aria-colindex={1} aria-colspan={columns.length} className="empty-row">
              {emptyText}
            </div>
          </div>
        ) : (
          drawnRows
        )}
      </div>
    </div>
  );
}
