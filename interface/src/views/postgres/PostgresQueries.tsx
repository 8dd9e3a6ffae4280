import { useState } from "react";
import { BarList } from "../../charts/BarList";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { DataTable, useRevealableRow } from "../../connection/DataTable";
import { useViewLoader } from "../../connection/useViewLoader";
import { CopyButton, FilterBox, Panel, Segmented, ViewFrame } from "../../connection/ViewParts";
import { refreshNote, useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import {
  MISSING,
  collapseWhitespace,
  formatBytes,
  formatMilliseconds,
  formatNumber,
  formatPercent,
  formatSeconds,
} from "../../format/format";
import {
  QUERY_SORTS,
  largestByTotal,
  readQueries,
  statementKey,
  statementPasses,
  topStatement,
  type QueriesReport,
  type QuerySort,
  type Statement,
} from "./postgresModel";

const COLUMNS = ["Statement", "Calls", "Total", "Mean", "Share of time", "Rows", "Cache hits", "Disk reads", "Temp"];
const SHARE_BAR_PIXELS = 56;

function StatementDetail({ statement }: { statement: Statement }) {
  const perCall = Math.round(statement.rows / Math.max(1, statement.calls));
  return (
    <div className="row-detail">
      <CopyButton text={statement.query} />
      <pre className="sql-text">{statement.query}</pre>
      <p className="note">
        {`min ${formatMilliseconds(statement.min_ms)} · max ${formatMilliseconds(statement.max_ms)} · stddev ${formatMilliseconds(statement.stddev_ms)} · ${formatNumber(perCall)} rows per call`}
        {statement.user !== null && statement.user !== "" ? ` · ${statement.user}` : ""}
        {statement.queryid !== null ? ` · queryid ${statement.queryid}` : ""}
      </p>
    </div>
  );
}

/** A statement's cells: the query on one line, its counts, times and share of all time. */
function StatementCells({ statement }: { statement: Statement }) {
  const cacheLow = statement.cache_hit_ratio !== null && statement.cache_hit_ratio < 0.9;
  return (
    <>
      <td className="gives-way">
        <div className="query-cell mono" title={statement.query}>
          {collapseWhitespace(statement.query)}
        </div>
      </td>
      <td className="number">{formatNumber(statement.calls)}</td>
      <td className="number">{formatMilliseconds(statement.total_ms)}</td>
      <td className="number">{formatMilliseconds(statement.mean_ms)}</td>
      <td>
        <span className="share">
          <span className="share-track" style={{ width: SHARE_BAR_PIXELS }}>
            <span
              className="share-fill"
              style={{ width: Math.max(0.01, statement.share) * SHARE_BAR_PIXELS }}
            />
          </span>
          {formatPercent(statement.share)}
        </span>
      </td>
      <td className="number">{formatNumber(statement.rows)}</td>
      <td className={cacheLow ? "number warning-text" : "number"}>
        {formatPercent(statement.cache_hit_ratio)}
      </td>
      <td className="number">{statement.read_bytes === 0 ? MISSING : formatBytes(statement.read_bytes)}</td>
      <td className={statement.temp_bytes === 0 ? "number" : "number warning-text"}>
        {statement.temp_bytes === 0 ? MISSING : formatBytes(statement.temp_bytes)}
      </td>
    </>
  );
}

interface QueriesContentProps {
  report: QueriesReport;
  period: number | null;
  sort: QuerySort;
  onSort: (sort: QuerySort) => void;
  filter: string;
  onFilter: (filter: string) => void;
}

function QueriesContent({ report, period, sort, onSort, filter, onFilter }: QueriesContentProps) {
  const { openRow, wrapRef, reveal: revealRow } = useRevealableRow();
  const { statements } = report;
  const top = topStatement(statements);
  const slowest = Math.max(0, ...statements.map((statement) => statement.mean_ms));
  const largest = largestByTotal(statements, 8);
  const shown = statements.filter((statement) => statementPasses(statement, filter));

  const reveal = (key: string) => {
    onFilter("");
    revealRow(key);
  };

  return (
    <>
      <KpiRow>
        <KpiCard
          label="Query time"
          value={formatSeconds(report.total_ms / 1000)}
          sub={
            report.stats_reset_seconds === null
              ? "since statistics were reset"
              : `in the last ${formatSeconds(report.stats_reset_seconds)}`
          }
        />
        <KpiCard
          label="Calls"
          value={formatNumber(report.total_calls)}
          sub={`${formatNumber(report.tracked)} distinct statements`}
        />
        <KpiCard
          label="Top statement"
          value={top === undefined ? MISSING : (top.share * 100).toFixed(0)}
          unit={top === undefined ? undefined : "%"}
          tone={top !== undefined && top.share > 0.5 ? "warning" : undefined}
          sub="of all query time"
        />
        <KpiCard label="Slowest mean" value={formatMilliseconds(slowest)} sub="among the statements shown" />
      </KpiRow>
      <Panel title="Where query time goes" note={`top ${largest.length} by total time · click to see the statement`}>
        <BarList
          format={(share) => formatPercent(share, 1)}
          items={largest.map((statement, index) => {
            const key = statementKey(statement);
            return {
              key,
              label: <span className="mono">{collapseWhitespace(statement.query)}</span>,
              value: statement.share,
              accent: index === 0,
              hint: `${formatMilliseconds(statement.total_ms)} in ${formatNumber(statement.calls)} calls`,
              onClick: () => {
                reveal(key);
              },
            };
          })}
        />
      </Panel>
      <DataTable
        columns={COLUMNS}
        rows={shown}
        label="Statements"
        rowKey={statementKey}
        rowName={(statement) => statement.query}
        empty="No statements match."
        detail={(statement) => <StatementDetail statement={statement} />}
        openRow={openRow}
        wrapRef={wrapRef}
        toolbar={
          <>
            <Segmented label="Sort by" choices={QUERY_SORTS} value={sort} onChange={onSort} />
            <FilterBox value={filter} onChange={onFilter} placeholder="Filter by SQL, table, user…" />
          </>
        }
        footnote={`Top ${formatNumber(statements.length)} of ${formatNumber(report.tracked)} statements from pg_stat_statements in this database${refreshNote(period)} · click a row for the full statement`}
        cells={(statement) => <StatementCells statement={statement} />}
      />
    </>
  );
}

/** Where query time goes, from pg_stat_statements, by the chosen sort key. */
export function PostgresQueries({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const [sort, setSort] = useState<QuerySort>("total");
  const [filter, setFilter] = useState("");
  const load = useViewLoader(client, connectionId, "queries", { sort }, period);
  return (
    <ViewFrame load={load} header={{ title: "Queries" }}>
      {(report) => (
        <QueriesContent
          report={readQueries(report)}
          period={period}
          sort={sort}
          onSort={setSort}
          filter={filter}
          onFilter={setFilter}
        />
      )}
    </ViewFrame>
  );
}
