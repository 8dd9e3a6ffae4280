import type { ReactNode } from "react";
import { EmptyRow, OpenableRow, useOpenRow } from "./ViewParts";

export interface DataTableProps<T> {
  columns: readonly string[];
  rows: readonly T[];
  rowKey: (row: T, index: number) => string;
  /** The row's cells, as table cells. */
  cells: (row: T) => ReactNode;
  /** The single row shown across all columns when there are no rows. */
  empty: string;
  rowClass?: (row: T) => string | undefined;
  /** A row's details; with it, rows open one at a time on click or Enter. */
  detail?: (row: T) => ReactNode;
  label?: string;
}

/** A view's table: header, rows in the order given, the empty row, and optional details per row. */
export function DataTable<T>({ columns, rows, rowKey, cells, empty, rowClass, detail, label }: DataTableProps<T>) {
  const [open, toggle] = useOpenRow();
  return (
    <div className="table-wrap">
      <table className="data-table" aria-label={label}>
        <thead>
          <tr>
            {columns.map((column) => (
              <th key={column}>{column}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <EmptyRow columns={columns.length} text={empty} />
          ) : (
            rows.map((row, index) => {
              const key = rowKey(row, index);
              const className = rowClass?.(row);
              return detail === undefined ? (
                <tr key={key} className={className}>
                  {cells(row)}
                </tr>
              ) : (
                <OpenableRow
                  key={key}
                  rowKey={key}
                  open={open === key}
                  onToggle={toggle}
                  className={className}
                  columns={columns.length}
                  cells={cells(row)}
                  detail={() => detail(row)}
                />
              );
            })
          )}
        </tbody>
      </table>
    </div>
  );
}
