import { useState } from "react";
import { SegmentedBars } from "../../charts/SegmentedBars";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { DataGrid, useRevealableRow, type GridColumn } from "../../connection/DataTable";
import { useViewLoader } from "../../connection/useViewLoader";
import { FilterBox, Panel, Pill, Segmented, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber, formatPercent, formatSeconds } from "../../format/format";
import { splitUnit } from "../viewFormat";
import {
  TABLE_SORTS,
  listFootnote,
  readTables,
  sortTables,
  spansSchemas,
  stoppedAtLimit,
  tablePasses,
  tableRules,
  writesOf,
  type PgTable,
  type TableSort,
} from "./postgresModel";

const WRAPAROUND = 2147483648;

const SEGMENTS = [
  { label: "Data", colour: "var(--accent)" },
  { label: "Indexes", colour: "var(--chart-2)" },
  { label: "TOAST", colour: "var(--chart-mark-strong)" },
];

const ago = (seconds: number | null) => (seconds === null ? "never" : `${formatSeconds(seconds)} ago`);
const longer = (a: string, b: string) => (b.length > a.length ? b : a);
const hotUpdates = (table: PgTable) => (table.updates > 0 ? `${formatPercent(table.hot_updates / table.updates, 0)} HOT updates` : MISSING);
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

function TablesContent({ tables, truncated }: { tables: PgTable[]; truncated: boolean }) {
  const [sort, setSort] = useState<TableSort>("size");
  const [filter, setFilter] = useState("");
  const { openRow, reveal: revealRow } = useRevealableRow();
  const several = spansSchemas(tables);
  const label = (table: PgTable) => (several ? `${table.schema}.${table.name}` : table.name);
  const rules = new Map(tables.map((table) => [table, tableRules(table)]));
  const ruleOf = (table: PgTable) => rules.get(table) ?? tableRules(table);
  const flagged = (table: PgTable) => ruleOf(table).deadWarning || ruleOf(table).seqWarning;
  const indexUse = (table: PgTable) => {
    const use = ruleOf(table).indexUse;
    return use === null ? "no indexes" : formatPercent(use);
  };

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

  const columns: GridColumn<PgTable>[] = [
    {
      name: "Table",
      text: (table) => (table.has_primary_key ? label(table) : `${label(table)} no primary key`),
      // The pill stands under the name, so a long name does not hide it.
      widest: (table) => (table.has_primary_key ? label(table) : longer(label(table), "no primary key")),
      render: (table) => (
        <>
          <div className="mono">{label(table)}</div>
          {!table.has_primary_key && (
            <div>
              <Pill tone="info">no primary key</Pill>
            </div>
          )}
        </>
      ),
      minWidth: 160,
    },
    { name: "Rows", text: (table) => formatNumber(table.rows), className: "number" },
    {
      name: "Size",
      text: (table) => formatBytes(table.total_bytes),
      render: (table) => (
        <span className="size-cell">
          <span className="size-track">
            <span className="size-fill" style={{ width: `${Math.max(1, (table.total_bytes / largestBytes) * 100)}%` }} />
          </span>
          {formatBytes(table.total_bytes)}
        </span>
      ),
      minWidth: 160,
    },
    {
      name: "Dead rows",
      text: (table) => `${formatNumber(table.dead_rows)} ${formatPercent(ruleOf(table).deadShare)}`,
      widest: (table) => longer(formatNumber(table.dead_rows), formatPercent(ruleOf(table).deadShare)),
      render: (table) => (
        <>
          <div className={ruleOf(table).deadWarning ? "warning-text" : undefined}>{formatNumber(table.dead_rows)}</div>
          <div className="cell-sub">{formatPercent(ruleOf(table).deadShare)}</div>
        </>
      ),
      className: "number",
    },
    {
      name: "Index use",
      text: (table) => `${indexUse(table)} ${formatNumber(table.seq_scans)} sequential scans`,
      widest: (table) => longer(indexUse(table), `${formatNumber(table.seq_scans)} sequential scans`),
      render: (table) => {
        const rule = ruleOf(table);
        return (
          <>
            <div className={rule.seqWarning ? "warning-text" : rule.indexUse === null ? "muted" : undefined}>{indexUse(table)}</div>
            <div className="cell-sub">{`${formatNumber(table.seq_scans)} sequential scans`}</div>
          </>
        );
      },
    },
    {
      name: "Writes",
      text: (table) => `${formatNumber(writesOf(table))} ${hotUpdates(table)}`,
      widest: (table) => longer(formatNumber(writesOf(table)), hotUpdates(table)),
      render: (table) => (
        <>
          <div>{formatNumber(writesOf(table))}</div>
          <div className="cell-sub">{hotUpdates(table)}</div>
        </>
      ),
      className: "number",
    },
    { name: "Vacuumed", text: (table) => ago(table.last_vacuum_seconds) },
    { name: "Analyzed", text: (table) => ago(table.last_analyze_seconds) },
  ];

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
      <DataGrid
        grid={columns}
        rows={shown}
        label="Tables"
        rowKey={tableKey}
        rowName={tableKey}
        empty="No tables match."
        tall
        givesWay={0}
        rowClass={(table) => (flagged(table) ? "blocker" : undefined)}
        detail={(table) => <TableDetail table={table} />}
        openRow={openRow}
        toolbar={
          <>
            <Segmented label="Sort by" choices={TABLE_SORTS} value={sort} onChange={setSort} />
            <FilterBox value={filter} onChange={setFilter} placeholder="Filter by table or schema…" />
          </>
        }
        footnote={listFootnote(shown.length, tables.length, "tables", truncated, "row counts are estimates from statistics · click a row for details")}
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
      {(report) => <TablesContent tables={readTables(report)} truncated={stoppedAtLimit(report)} />}
    </ViewFrame>
  );
}
