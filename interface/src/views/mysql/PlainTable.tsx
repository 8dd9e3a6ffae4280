import type { ReactNode } from "react";
import { DataTable } from "../../connection/DataTable";
import { MISSING } from "../../format/format";
import { querySummary } from "./mysqlModel";

export interface PlainTableProps {
  columns: readonly string[];
  /** One list of cells per row; a null cell shows "—". */
  rows: readonly (readonly (ReactNode | null)[])[];
  empty?: string;
  /** The table's name: its panel's or its view's title. */
  label: string;
}

/** Headers and rows as they come, in report order. */
export function PlainTable({ columns, rows, empty = "No matching records.", label }: PlainTableProps) {
  return (
    <DataTable
      columns={columns}
      rows={rows}
      // Report rows have no identity of their own; their place is their key.
      rowKey={(_, index) => String(index)}
      empty={empty}
      label={label}
      cells={(row) =>
        row.map((cell, index) => (
          <td key={index} className={cell === null || cell === undefined ? "muted" : undefined}>
            {cell ?? MISSING}
          </td>
        ))
      }
    />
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
