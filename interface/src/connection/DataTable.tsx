import { ChevronDown } from "lucide-react";
import { useCallback, useRef, useState, type ReactNode, type RefObject } from "react";
import { scrollStopProps, useScrollStop } from "../components/ScrollingText";
import type { Cell } from "../console/consoleOutput";
import { shortLine } from "../format/format";
import { VirtualGrid, type GridPresentation } from "./VirtualGrid";

/** The open row of a table and its toggle, when the screen opens rows itself (from a chart, say). */
export interface OpenRowControl {
  open: string | null;
  toggle: (key: string) => void;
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

/** Scrolls a table's row into the middle of the view, once it is drawn. */
function scrollRowIntoView(container: HTMLElement | null, key: string): void {
  window.requestAnimationFrame(() => {
    const row = [...(container?.querySelectorAll<HTMLElement>("tr[data-row-key]") ?? [])].find(
      (each) => each.dataset["rowKey"] === key,
    );
    row?.scrollIntoView({ behavior: "smooth", block: "center" });
  });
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
  const wrapRef = useRef<HTMLDivElement>(null);
  return {
    openRow: { open, toggle },
    wrapRef,
    reveal: (key) => {
      setOpen(key);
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

/**
 * The one table of the interface. A view's table has its toolbar, header,
 * rows in the order given, the empty row, optional details per row and its
 * footnote; a virtual table draws only what is in view. The page's context
 * menu copies a cell or its whole row from either.
 */
export function DataTable<T>(props: DataTableProps<T> | VirtualTableProps) {
  return "virtual" in props ? <VirtualGrid columns={props.columns} rows={props.rows} label={props.label} presentation={props.presentation} /> : <RowTable {...props} />;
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
  // A wide table's box takes focus, so the arrow keys scroll it sideways.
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
      <div className="table-wrap" ref={setBox} {...scrollStopProps(wide, label, "group")}>
        <table className="data-table" aria-label={label}>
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
