import { useState } from "react";
import { SegmentedBars } from "../../charts/SegmentedBars";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { DataTable, useRevealableRow } from "../../connection/DataTable";
import { useViewLoader } from "../../connection/useViewLoader";
import { FilterBox, Panel, Pill, Segmented, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber, formatPercent, formatSeconds } from "../../format/format";
import { splitUnit } from "../viewFormat";
import {
  TABLE_SORTS,
  readTables,
  sortTables,
  spansSchemas,
  tablePasses,
  tableRules,
  writesOf,
  type PgTable,
  type TableSort,
} from "./postgresModel";

const COLUMNS = ["Table", "Rows", "Size", "Dead rows", "Index use", "Writes", "Vacuumed", "Analyzed"];
const WRAPAROUND = 2147483648;

const SEGMENTS = [
  { label: "Data", colour: "var(--accent)" },
  { label: "Indexes", colour: "var(--chart-2)" },
  { label: "TOAST", colour: "var(--chart-mark-strong)" },
];

const ago = (seconds: number | null) => (seconds === null ? "never" : `${formatSeconds(seconds)} ago`);
const tableKey = (table: PgTable) => `${table.schema}.${table.name}`;

function TableDetail({ table }: { table: PgTable }) {
  const facts: [string, string][] = [
    ["Inserts", formatNumber(table.inserts)],
    ["Updates", formatNumber(table.updates)],
    ["Deletes", formatNumber(table.deletes)],
    ["Changed since analyze", formatNumber(table.modified_since_analyze)],
    ["Rows read by sequential scans", formatNumber(table.seq_rows_read)],
    ["Index scans", formatNumber(table.index_scans)],
    [
      "Size",
      `${formatBytes(table.table_bytes)} data · ${formatBytes(table.index_bytes)} indexes · ${formatBytes(table.toast_bytes)} TOAST`,
    ],
    ["Vacuums", `${formatNumber(table.vacuum_count)} manual · ${formatNumber(table.autovacuum_count)} auto`],
    ["Transaction ID age", `${formatNumber(table.xid_age)} (${formatPercent(table.xid_age / WRAPAROUND, 2)} to wraparound)`],
  ];
  return (
    <dl className="detail-facts">
      {facts.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function TablesContent({ tables }: { tables: PgTable[] }) {
  const [sort, setSort] = useState<TableSort>("size");
  const [filter, setFilter] = useState("");
  const { openRow, wrapRef, reveal: revealRow } = useRevealableRow();
  const several = spansSchemas(tables);
  const label = (table: PgTable) => (several ? `${table.schema}.${table.name}` : table.name);
  const rules = new Map(tables.map((table) => [table, tableRules(table)]));
  const ruleOf = (table: PgTable) => rules.get(table) ?? tableRules(table);
  const flagged = (table: PgTable) => ruleOf(table).deadWarning || ruleOf(table).seqWarning;

  const rows = tables.reduce((sum, table) => sum + table.rows, 0);
  const dead = tables.reduce((sum, table) => sum + table.dead_rows, 0);
  const size = splitUnit(formatBytes(tables.reduce((sum, table) => sum + table.total_bytes, 0)));
  const attention = tables.filter(flagged).length;
  const withoutKey = tables.filter((table) => !table.has_primary_key).length;
  const largestBytes = Math.max(1, ...tables.map((table) => table.total_bytes));
  const largest = sortTables(tables, "size").slice(0, 8);
  const shown = sortTables(tables, sort).filter((table) => tablePasses(table, filter));

  const reveal = (key: string) => {
    setFilter("");
    revealRow(key);
  };

  return (
    <>
      <KpiRow>
        <KpiCard label="Tables" value={formatNumber(tables.length)} sub={`${formatNumber(rows)} rows estimated`} />
        <KpiCard
          label="Size"
          value={size.value}
          unit={size.unit}
          sub={`${formatBytes(tables.reduce((sum, table) => sum + table.index_bytes, 0))} of it indexes`}
        />
        <KpiCard
          label="Dead rows"
          value={formatNumber(dead)}
          tone={tables.some((table) => ruleOf(table).deadWarning) ? "warning" : undefined}
          sub={`${formatPercent(dead / Math.max(1, rows + dead))} of all rows`}
        />
        <KpiCard
          label="Need attention"
          value={formatNumber(attention)}
          tone={attention > 0 ? "warning" : undefined}
          sub={withoutKey > 0 ? `${formatNumber(withoutKey)} without a primary key` : "all have a primary key"}
        />
      </KpiRow>
      <Panel title="Largest tables" note="click a table for details">
        <SegmentedBars
          format={formatBytes}
          legend={SEGMENTS}
          items={largest.map((table) => ({
            key: tableKey(table),
            label: label(table),
            segments: [
              { label: "Data", value: table.table_bytes, colour: "var(--accent)" },
              { label: "Indexes", value: table.index_bytes, colour: "var(--chart-2)" },
              { label: "TOAST", value: table.toast_bytes, colour: "var(--chart-mark-strong)" },
            ],
            onClick: () => {
              reveal(tableKey(table));
            },
          }))}
        />
      </Panel>
      <DataTable
        columns={COLUMNS}
        rows={shown}
        label="Tables"
        rowKey={tableKey}
        rowName={tableKey}
        empty="No tables match."
        rowClass={(table) => (flagged(table) ? "blocker" : undefined)}
        detail={(table) => <TableDetail table={table} />}
        openRow={openRow}
        wrapRef={wrapRef}
        toolbar={
          <>
            <Segmented label="Sort by" choices={TABLE_SORTS} value={sort} onChange={setSort} />
            <FilterBox value={filter} onChange={setFilter} placeholder="Filter by table or schema…" />
          </>
        }
        footnote={`${formatNumber(shown.length)} of ${formatNumber(tables.length)} tables · row counts are estimates from statistics · click a row for details`}
        cells={(table) => {
          const rule = ruleOf(table);
          return (
            <>
              <td>
                <span className="mono">{label(table)}</span>
                {!table.has_primary_key && <Pill tone="info">no primary key</Pill>}
              </td>
              <td className="number">{formatNumber(table.rows)}</td>
              <td>
                <span className="size-cell">
                  <span className="size-track">
                    <span
                      className="size-fill"
                      style={{ width: `${Math.max(1, (table.total_bytes / largestBytes) * 100)}%` }}
                    />
                  </span>
                  {formatBytes(table.total_bytes)}
                </span>
              </td>
              <td className={rule.deadWarning ? "number warning-text" : "number"}>
                <div>{formatNumber(table.dead_rows)}</div>
                <div className="cell-sub">{formatPercent(rule.deadShare)}</div>
              </td>
              <td className={rule.seqWarning ? "warning-text" : rule.indexUse === null ? "muted" : undefined}>
                <div>{rule.indexUse === null ? "no indexes" : formatPercent(rule.indexUse)}</div>
                <div className="cell-sub">{`${formatNumber(table.seq_scans)} sequential scans`}</div>
              </td>
              <td className="number">
                <div>{formatNumber(writesOf(table))}</div>
                <div className="cell-sub">
                  {table.updates > 0 ? `${formatPercent(table.hot_updates / table.updates, 0)} HOT updates` : MISSING}
                </div>
              </td>
              <td>{ago(table.last_vacuum_seconds)}</td>
              <td>{ago(table.last_analyze_seconds)}</td>
            </>
          );
        }}
      />
    </>
  );
}

/** Tables with their size, dead rows, scans and maintenance state. */
export function PostgresTables({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(30);
  const load = useViewLoader(client, connectionId, "tables", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Tables" }}>
      {(report) => <TablesContent tables={readTables(report)} />}
    </ViewFrame>
  );
}
