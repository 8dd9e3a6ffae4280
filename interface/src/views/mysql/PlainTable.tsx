import type { ReactNode } from "react";
import { EmptyRow } from "../../connection/ViewParts";
import { MISSING } from "../../format/format";
import { querySummary } from "./mysqlModel";

export interface PlainTableProps {
  columns: readonly string[];
  /** One list of cells per row; a null cell shows "—". */
  rows: readonly (readonly (ReactNode | null)[])[];
  empty?: string;
  label?: string;
}

/** Headers and rows as they come, in report order. */
export function PlainTable({ columns, rows, empty = "No matching records.", label }: PlainTableProps) {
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
            rows.map((row, rowIndex) => (
              // Report rows have no identity of their own; their place is their key.
              <tr key={rowIndex}>
                {row.map((cell, index) => (
                  <td key={index} className={cell === null || cell === undefined ? "muted" : undefined}>
                    {cell ?? MISSING}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}

/** A value over a smaller second line. */
export function Stacked({ main, sub }: { main: ReactNode; sub: ReactNode }) {
  return (
    <>
      <div>{main}</div>
      <div className="cell-sub">{sub}</div>
    </>
  );
}

/** A query folded to its first 100 characters, and its sample execution when there is one. */
export function QueryCell({ query, sample }: { query: string | null; sample?: string | null }) {
  if (query === null) return <span className="muted">{MISSING}</span>;
  return (
    <details className="plain-query">
      <summary className="mono">{querySummary(query)}</summary>
      <pre>{query}</pre>
      {sample !== undefined && sample !== null && (
        <>
          <div className="cell-sub">Sample execution</div>
          <pre>{sample}</pre>
        </>
      )}
    </details>
  );
}
