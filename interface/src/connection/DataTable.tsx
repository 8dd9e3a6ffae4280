import { ChevronDown } from "lucide-react";
import {
  useCallback,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { scrollStopProps, useScrollStop } from "../components/ScrollingText";
import type { Cell } from "../console/consoleOutput";
import { shortLine } from "../format/format";
import { valueCells } from "../frame/tableCells";
import { movedCell, type CellPosition } from "./gridKeys";
import { VirtualGrid, type GridDetails, type GridPresentation } from "./VirtualGrid";

/** The open row of a table and its toggle, when the screen opens rows itself (from a chart, say). */
export interface OpenRowControl {
  open: string | null;
  toggle: (key: string) => void;
  /** The row last asked to come into view; a new `seq` asks again. */
  reveal?: { key: string; seq: number } | null;
}

interface TableProps<T> {
  /** The table's name: the title of its panel, or of its view. */
  label: string;
  columns: readonly string[];
  rows: readonly T[];
  /** The row's key: what the open row is remembered by, and the row's `data-row-key`. */
  rowKey: (row: T, index: number) => string;
  /** The row's cells, as table cells. */
  cells: (row: T) => ReactNode;
  /** The single row shown across all columns when there are no rows. */
  empty: string;
  rowClass?: (row: T) => string | undefined;
  /** The open row kept by the screen; without it the table keeps its own. */
  openRow?: OpenRowControl;
  /** Choices and filters shown in the toolbar above the table. */
  toolbar?: ReactNode;
  /** The note under the table. */
  footnote?: ReactNode;
  /** The scrolling box around the table, for a screen that scrolls a row into view. */
  wrapRef?: RefObject<HTMLDivElement | null>;
}

/** Rows that open: their details, and what names each row on its disclosure button ("Details of …"). */
type RowDetails<T> =
  | { detail?: undefined; rowName?: undefined }
  | {
      /** A row's details; with it, rows open one at a time on click or Enter. */
      detail: (row: T) => ReactNode;
      /** The row as a reader knows it: its name, its key or its statement. */
      rowName: (row: T) => string;
    };

export type DataTableProps<T> = TableProps<T> & RowDetails<T>;

/** The open row of a table: at most one, toggled by its key. */
function useOpenRow(): [string | null, (key: string) => void, (key: string | null) => void] {
  const [open, setOpen] = useState<string | null>(null);
  const toggle = (key: string) => {
    setOpen((current) => (current === key ? null : key));
  };
  return [open, toggle, setOpen];
}

interface OpenableRowProps {
  rowKey: string;
  open: boolean;
  onToggle: (key: string) => void;
  className?: string | undefined;
  /** Columns the detail row spans. */
  columns: number;
  cells: ReactNode;
  detail: () => ReactNode;
  /** The row as a reader knows it, for its button. */
  name: string;
}

/**
 * A table row that opens a detail row under it on a click anywhere in it. The
 * keyboard and assistive technology use its disclosure button in the last
 * cell, which carries the open state (a row's own state is not announced).
 */
function OpenableRow({ rowKey, open, onToggle, className, columns, cells, detail, name }: OpenableRowProps) {
  const label = `Details of ${shortLine(name, 60)}`;
  return (
    <>
      <tr
        className={["openable", className, open ? "open" : undefined].filter(Boolean).join(" ")}
        data-row-key={rowKey}
        onClick={() => {
          onToggle(rowKey);
        }}
      >
        {cells}
        <td className="row-control">
          {/* Its click reaches the row, which toggles. */}
          <button type="button" className="icon-button disclosure" aria-expanded={open} aria-label={label} title={label}>
            <ChevronDown aria-hidden="true" size={14} />
          </button>
        </td>
      </tr>
      {open && (
        <tr className="detail-row">
          <td colSpan={columns + 1}>{detail()}</td>
        </tr>
      )}
    </>
  );
}

/** Scrolls a table's row into the middle of the view once it is drawn, and gives it focus. */
function scrollRowIntoView(container: HTMLElement | null, key: string): void {
  window.requestAnimationFrame(() => {
    const row = [...(container?.querySelectorAll<HTMLElement>("tr[data-row-key]") ?? [])].find(
      (each) => each.dataset["rowKey"] === key,
    );
    row?.scrollIntoView({ behavior: "smooth", block: "center" });
    // The press that revealed the row (a chart's bar) was for it: the keyboard
    // goes on from its Details toggle, with its details just below.
    row?.querySelector<HTMLElement>("button[aria-expanded]")?.focus({ preventScroll: true });
  });
}

/**
 * The value cells of a table's body, row by row: an open row's details and the
 * cells that hold a row's controls are not among them.
 */
function bodyCells(table: HTMLTableElement): HTMLTableCellElement[][] {
  const body = table.querySelector(":scope > tbody");
  if (body === null) return [];
  return [...body.children]
    .filter((row) => row instanceof HTMLTableRowElement && !row.classList.contains("detail-row"))
    .map((row) => valueCells([...row.children].filter((cell) => cell instanceof HTMLTableCellElement)))
    .filter((cells) => cells.length > 0);
}

function positionIn(grid: readonly (readonly HTMLTableCellElement[])[], target: EventTarget): CellPosition | null {
  for (const [row, cells] of grid.entries()) {
    const column = cells.findIndex((cell) => cell === target);
    if (column >= 0) return { row, column };
  }
  return null;
}

/**
 * One active cell in a table with rows: the table's tab stop, moved by the
 * keyboard and by a click. The screens draw the cells, so the tab stops are
 * set on the drawn table after each render. A row's buttons keep their own
 * tab stops.
 */
function useActiveCell(table: RefObject<HTMLTableElement | null>, enabled: boolean) {
  const [active, setActive] = useState<CellPosition>({ row: 0, column: 0 });
  const focusPending = useRef(false);
  useLayoutEffect(() => {
    const element = table.current;
    if (element === null) return;
    const grid = enabled ? bodyCells(element) : [];
    const row = Math.min(active.row, grid.length - 1);
    const cells = grid[row] ?? [];
    const target = cells[Math.min(active.column, cells.length - 1)];
    for (const each of grid.flat()) each.tabIndex = each === target ? 0 : -1;
    if (focusPending.current && target !== undefined) {
      target.focus({ preventScroll: true });
      target.scrollIntoView({ block: "nearest", inline: "nearest" });
    }
    focusPending.current = false;
  });
  const onKeyDown = (event: KeyboardEvent<HTMLTableElement>) => {
    const grid = bodyCells(event.currentTarget);
    const from = positionIn(grid, event.target);
    if (from === null) return;
    const height = (event.target as HTMLElement).offsetHeight;
    const pageRows = height > 0 ? Math.floor(window.innerHeight / height) - 1 : 1;
    const to = movedCell(from, event.nativeEvent, { rows: grid.length, columns: grid[from.row]?.length ?? 0, pageRows });
    if (to === null) return;
    event.preventDefault();
    focusPending.current = true;
    setActive({ ...to });
  };
  const onFocus = (event: FocusEvent<HTMLTableElement>) => {
    const at = positionIn(bodyCells(event.currentTarget), event.target);
    if (at !== null && (at.row !== active.row || at.column !== active.column)) setActive(at);
  };
  return enabled ? { onKeyDown, onFocus } : {};
}

/** A table's single empty row across all its columns. */
function EmptyRow({ columns, text }: { columns: number; text: string }) {
  return (
    <tr>
      <td className="empty-row" colSpan={Math.max(1, columns)}>
        {text}
      </td>
    </tr>
  );
}

/** An open row that the screen keeps, so that it can also open a row from elsewhere (a chart) and bring it into view. */
export interface RevealableRow {
  openRow: OpenRowControl;
  wrapRef: RefObject<HTMLDivElement | null>;
  /** Opens the row of that key and scrolls it into the middle of the view. */
  reveal: (key: string) => void;
}

export function useRevealableRow(): RevealableRow {
  const [open, toggle, setOpen] = useOpenRow();
  const [revealed, setRevealed] = useState<{ key: string; seq: number } | null>(null);
  const wrapRef = useRef<HTMLDivElement>(null);
  return {
    openRow: { open, toggle, reveal: revealed },
    wrapRef,
    reveal: (key) => {
      setOpen(key);
      // A grid draws only the rows in view: it brings the row into view itself.
      setRevealed((last) => ({ key, seq: (last?.seq ?? 0) + 1 }));
      scrollRowIntoView(wrapRef.current, key);
    },
  };
}

/**
 * Rows of text cells too many to draw at once (a console result): a grid with
 * row numbers that draws only the rows and columns in view. A null cell reads
 * "NULL"; a cell is cut to one line, its tooltip holds the whole value.
 */
export interface VirtualTableProps {
  virtual: true;
  columns: readonly string[];
  rows: readonly (readonly Cell[])[];
  label?: string;
  presentation?: GridPresentation;
}

/** A column of a view's grid: what its cells say as text, and what they show when more than that. */
export interface GridColumn<T> {
  name: string;
  /** The cell's text: what sizes the column, what Copy and the cell's tooltip take. */
  text: (row: T) => string | null;
  /** What the cell shows when it is more than its text: a pill, a bar, a second line. */
  render?: (row: T) => ReactNode;
  /** The longest line the cell draws, when that is not its text (a figure over its share): what sizes the column. */
  widest?: (row: T) => string;
  /** The class of the column's cells and header ("number" sets them to the right). */
  className?: string;
  minWidth?: number;
}

interface GridTableProps<T> {
  label: string;
  grid: readonly GridColumn<T>[];
  rows: readonly T[];
  rowKey: (row: T, index: number) => string;
  empty: string;
  rowClass?: (row: T) => string | undefined;
  openRow?: OpenRowControl;
  toolbar?: ReactNode;
  footnote?: ReactNode;
  /** Rows of two lines: a figure over its share, a name over its table. */
  tall?: boolean;
  /** The column that takes the room a narrow grid leaves, and whose text is cut first. */
  givesWay?: number;
}

type GridRowDetails<T> =
  | { detail?: undefined; rowName?: undefined; opens?: undefined }
  | {
      detail: (row: T) => ReactNode;
      rowName: (row: T) => string;
      /** Which rows open; every row when not given. */
      opens?: (row: T) => boolean;
    };

/** A view's table of any length, drawn as a virtual grid: only the rows in view are in the page. */
export type DataGridProps<T> = GridTableProps<T> & GridRowDetails<T>;

/**
 * The one table of the interface. A view's table has its toolbar, header,
 * rows in the order given, the empty row, optional details per row and its
 * footnote; a virtual table draws only what is in view. The page's context
 * menu copies a cell or its whole row from either.
 */
export function DataTable<T>(props: DataTableProps<T> | VirtualTableProps) {
  return "virtual" in props ? <VirtualGrid columns={props.columns} rows={props.rows} label={props.label} presentation={props.presentation} /> : <RowTable {...props} />;
}

// A view's row of one line, and of a line over a smaller one.
const VIEW_ROW_HEIGHT = 36;
const TALL_ROW_HEIGHT = 50;

/**
 * A view's table that may hold thousands of rows (every table of a database):
 * the same toolbar, rows, empty row, details and footnote as DataTable's, in
 * the virtual grid, which draws only the rows and columns in view.
 */
export function DataGrid<T>({
  label,
  grid,
  rows,
  rowKey,
  empty,
  rowClass,
  detail,
  rowName,
  opens,
  openRow,
  toolbar,
  footnote,
  tall = false,
  givesWay,
}: DataGridProps<T>) {
  const [ownOpen, ownToggle] = useOpenRow();
  const { open, toggle, reveal } = openRow ?? { open: ownOpen, toggle: ownToggle, reveal: null };
  const names = grid.map((column) => column.name);
  const keys = rows.map(rowKey);
  const texts = rows.map((row) => grid.map((column) => column.text(row)));
  const sizing = grid.some((column) => column.widest !== undefined)
    ? rows.map((row, index) => grid.map((column, at) => column.widest?.(row) ?? texts[index]?.[at] ?? null))
    : undefined;
  const presentation: GridPresentation = {
    cell: (column, cell, index) => {
      const render = grid[column]?.render;
      const row = rows[index];
      return render === undefined || row === undefined ? (cell ?? "NULL") : render(row);
    },
    columnClass: (column) => grid[column]?.className,
    minWidths: grid.map((column) => column.minWidth ?? 0),
    rowHeight: tall ? TALL_ROW_HEIGHT : VIEW_ROW_HEIGHT,
    rowNumbers: false,
    rowClass: (index) => {
      const row = rows[index];
      return row === undefined ? undefined : rowClass?.(row);
    },
    rowKey: (index) => keys[index] ?? String(index),
    fill: givesWay ?? "spread",
    empty,
  };
  const openIndex = open === null ? -1 : keys.indexOf(open);
  const at = (index: number): T => rows[index] as T;
  const details: GridDetails | undefined =
    detail === undefined
      ? undefined
      : {
          open: openIndex >= 0 ? openIndex : null,
          toggle: (index) => {
            const key = keys[index];
            if (key !== undefined) toggle(key);
          },
          render: (index) => detail(at(index)),
          name: (index) => rowName(at(index)),
          ...(opens === undefined ? {} : { opens: (index: number) => opens(at(index)) }),
        };
  const revealIndex = reveal === null || reveal === undefined ? -1 : keys.indexOf(reveal.key);
  return (
    <>
      {toolbar !== undefined && <div className="view-toolbar">{toolbar}</div>}
      <VirtualGrid
        columns={names}
        rows={texts}
        label={label}
        presentation={presentation}
        details={details}
        reveal={reveal !== null && reveal !== undefined && revealIndex >= 0 ? { row: revealIndex, seq: reveal.seq } : null}
        measureRows={sizing}
      />
      {footnote !== undefined && <p className="footnote">{footnote}</p>}
    </>
  );
}

function RowTable<T>({
  columns,
  rows,
  rowKey,
  cells,
  empty,
  rowClass,
  detail,
  rowName,
  openRow,
  label,
  toolbar,
  footnote,
  wrapRef,
}: DataTableProps<T>) {
  const [ownOpen, ownToggle] = useOpenRow();
  const table = useRef<HTMLTableElement>(null);
  const navigable = rows.length > 0;
  const activeCell = useActiveCell(table, navigable);
  // A wide table's box takes focus, so the arrow keys scroll it sideways; with rows, the
  // active cell does, and scrolls the box as it moves.
  const [boxRef, wide] = useScrollStop("sideways");
  const setBox = useCallback(
    (box: HTMLDivElement | null) => {
      boxRef(box);
      if (wrapRef !== undefined) wrapRef.current = box;
    },
    [boxRef, wrapRef],
  );
  const { open, toggle } = openRow ?? { open: ownOpen, toggle: ownToggle };
  // Two rows may share a key (a statement listed twice); their place keeps them apart.
  const seen = new Set<string>();
  return (
    <>
      {toolbar !== undefined && <div className="view-toolbar">{toolbar}</div>}
      <div className="table-wrap" ref={setBox} {...scrollStopProps(wide && !navigable, label, "group")}>
        <table
          ref={table}
          className="data-table"
          aria-label={label}
          role={navigable ? "grid" : undefined}
          aria-readonly={navigable ? true : undefined}
          {...activeCell}
        >
          <thead>
            <tr>
              {columns.map((column, index) => (
                <th key={`${column}:${index}`}>{column}</th>
              ))}
              {detail !== undefined && (
                <th className="row-control">
                  <span className="visually-hidden">Details</span>
                </th>
              )}
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <EmptyRow columns={columns.length + (detail === undefined ? 0 : 1)} text={empty} />
            ) : (
              rows.map((row, index) => {
                const key = rowKey(row, index);
                const reactKey = seen.has(key) ? `${key}:${index}` : key;
                seen.add(key);
                const className = rowClass?.(row);
                return detail === undefined ? (
                  <tr key={reactKey} className={className}>
                    {cells(row)}
                  </tr>
                ) : (
                  <OpenableRow
                    key={reactKey}
                    rowKey={key}
                    open={open === key}
                    onToggle={toggle}
                    className={className}
                    columns={columns.length}
                    cells={cells(row)}
                    detail={() => detail(row)}
                    name={rowName(row)}
                  />
                );
              })
            )}
          </tbody>
        </table>
      </div>
      {footnote !== undefined && <p className="footnote">{footnote}</p>}
    </>
  );
}
