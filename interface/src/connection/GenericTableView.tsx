import { useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { ExportTools } from "../console/ExportTools";
import { cellShape, filterTableRows, headerText, keepsWhole, tableFootnote, type TableCell, type TableReport } from "./genericTable";
import { DataTable } from "./DataTable";
import { FilterBox } from "./ViewParts";

export interface GenericTableViewProps {
  report: TableReport;
  /** The table's name: its panel's or its view's title. */
  label: string;
  note?: string;
  client: Pick<BackendClient, "exportResults" | "exportJson">;
  /** A filter kept by the screen (its box in the view header); without it the toolbar has its own. */
  filter?: string;
}

function Cell({ cell }: { cell: TableCell }) {
  const shape = cellShape(cell);
  if (shape.kind === "null") return <td className="cell-null">NULL</td>;
  if (shape.kind === "plain") return <td className={keepsWhole(shape.text) ? "cell whole" : "cell"}>{shape.text}</td>;
  return (
    <td className="cell">
      <details>
        <summary>{shape.summary}</summary>
        <pre>{shape.text}</pre>
      </details>
    </td>
  );
}

/** A table report as it came: filter, export of the rows shown, the table, its footnote and warnings. */
export function GenericTableView({ report, label, note, client, filter: outerFilter }: GenericTableViewProps) {
  const [ownFilter, setFilter] = useState("");
  const filter = outerFilter ?? ownFilter;
  const rows = filterTableRows(report.rows, filter);
  const footnote = tableFootnote(note, report);
  return (
    <div className="generic-table">
      <DataTable
        label={label}
        columns={report.columns.map(headerText)}
        rows={rows}
        // Report rows have no identity of their own; their place is their key.
        rowKey={(_, index) => String(index)}
        empty="No matching records."
        toolbar={
          <>
            {outerFilter === undefined && <FilterBox value={filter} onChange={setFilter} placeholder="Filter this view" />}
            <ExportTools client={client} source={{ columns: report.columns, rows }} />
          </>
        }
        {...(footnote === "" ? {} : { footnote })}
        cells={(row) => row.map((cell, index) => <Cell key={index} cell={cell} />)}
      />
      {report.warnings.map((warning, index) => (
        <p key={`${warning}:${index}`} className="warning-line">
          {warning}
        </p>
      ))}
    </div>
  );
}
