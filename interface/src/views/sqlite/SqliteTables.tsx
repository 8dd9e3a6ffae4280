import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { Pill, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber, formatPercent } from "../../format/format";
import { primaryKeyText, readTables, sortTables, tableTotal, tablesFootnote, type SqliteTable, type TablesReport } from "./sqliteModel";

const COLUMNS = ["Table", "Rows", "Size", "Unused space", "Primary key", "Indexes", "Foreign keys"];

function SizeCell({ table, largest }: { table: SqliteTable; largest: number }) {
  if (table.bytes === null) return <td className="muted">{table.kind === "virtual" ? "in shadow tables" : MISSING}</td>;
  const total = tableTotal(table);
  return (
    <td>
      <span className="size-cell">
        <span className="size-track">
          <span className="size-fill" style={{ width: `${Math.max(1, (total / largest) * 100)}%` }} />
        </span>
        {formatBytes(total)}
      </span>
      <div className="cell-sub">{`${formatBytes(table.bytes)} data · ${formatBytes(table.index_bytes ?? 0)} indexes`}</div>
    </td>
  );
}

function TablesContent({ report }: { report: TablesReport }) {
  const tables = sortTables(report.tables);
  const largest = Math.max(1, ...tables.map(tableTotal));
  return (
    <DataTable
      columns={COLUMNS}
      rows={tables}
      label="Tables"
      rowKey={(table) => table.name}
      empty="The database has no tables."
      footnote={tablesFootnote(report)}
      cells={(table) => {
        const key = primaryKeyText(table);
        return (
          <>
            <td>
              <div className="mono">{table.name}</div>
              <div className="pill-list">
                {table.kind === "virtual" && <Pill tone="info">virtual</Pill>}
                {table.without_rowid && <Pill>without rowid</Pill>}
                {table.strict && <Pill>strict</Pill>}
                <Pill>{`${formatNumber(table.columns)} columns`}</Pill>
              </div>
            </td>
            <td className="number">
              <div>{table.rows === null ? MISSING : formatNumber(table.rows)}</div>
              {table.rows_estimated && <div className="cell-sub">estimated</div>}
            </td>
            <SizeCell table={table} largest={largest} />
            <td className="number">
              {table.unused_bytes === null || table.bytes === null || table.bytes === 0 ? (
                MISSING
              ) : (
                <>
                  <div>{formatBytes(table.unused_bytes)}</div>
                  <div className="cell-sub">{formatPercent(table.unused_bytes / table.bytes)}</div>
                </>
              )}
            </td>
            <td className={key.muted ? "mono muted" : "mono"}>{key.text}</td>
            <td className="number">{formatNumber(table.indexes)}</td>
            <td className="number">{formatNumber(table.foreign_keys)}</td>
          </>
        );
      }}
    />
  );
}

/** The file's tables with their sizes and unused space. */
export function SqliteTables({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(30);
  const load = useViewLoader(client, connectionId, "tables", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Tables" }}>
      {(report) => <TablesContent report={readTables(report)} />}
    </ViewFrame>
  );
}
