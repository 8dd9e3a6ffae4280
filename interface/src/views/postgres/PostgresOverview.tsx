import { useState } from "react";
import { BigValue } from "../../charts/BigValue";
import { Gauge } from "../../charts/Gauge";
import {
  DEFAULT_WINDOW,
  RANGES,
  formatRate,
  formatWhole,
  hitRatio,
  hitRatios,
  sumValues,
  type ChartKind,
} from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, Segmented, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { formatBytes, formatNumber, formatSeconds } from "../../format/format";
import { lastValue, metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { CONNECTION_STATES, metricChart, type MetricSeries } from "./postgresCharts";
import { cacheHitFigure, connectionsTone, readOverview, sessionsUnit, type PgOverview } from "./postgresModel";

type ChartGroup = "transactions" | "rows" | "connections";

const GROUPS: readonly { value: ChartGroup; label: string }[] = [
  { value: "transactions", label: "Transactions" },
  { value: "rows", label: "Rows" },
  { value: "connections", label: "Connections" },
];

const GROUP_CHARTS: Readonly<Record<ChartGroup, { kind: ChartKind; series: readonly MetricSeries[]; format: (value: number) => string }>> = {
  transactions: { kind: "bars", series: [{ label: "Commits /s", key: "transactions.commits" }], format: formatRate },
  rows: {
    kind: "lines",
    series: [
      { label: "Read /s", key: "rows.fetched", colour: "var(--accent)" },
      { label: "Updated /s", key: "rows.updated", colour: "var(--chart-2)" },
      { label: "Inserted /s", key: "rows.inserted", colour: "var(--chart-3)" },
      { label: "Deleted /s", key: "rows.deleted", colour: "var(--chart-4)" },
    ],
    format: formatRate,
  },
  connections: { kind: "stacked", series: CONNECTION_STATES, format: formatWhole },
};

const last120 = (series: Series | undefined, key: string) => metricValues(series, key).slice(-120);

function OverviewContent({ report, series, onChooseView }: { report: PgOverview; series: Series | undefined; onChooseView: (view: string) => void }) {
  const [group, setGroup] = useState<ChartGroup>("transactions");
  const [samples, setSamples] = useState<number>(DEFAULT_WINDOW);
  const { connections } = report;
  const commits = lastValue(metricValues(series, "transactions.commits"));
  const hit = hitRatio(series?.values["blocks.hit"], series?.values["blocks.read"]) ?? report.cache_hit_ratio ?? undefined;
  const cache = cacheHitFigure(hit);
  const chart = GROUP_CHARTS[group];
  const activity = metricChart(series, chart.series, samples);
  const longest = report.longest_transaction_seconds;
  const share = Math.round((connections.total / Math.max(1, connections.max)) * 100);

  return (
    <>
      <KpiRow>
        <KpiCard
          label="Transactions"
          value={commits === undefined ? "—" : formatRate(commits)}
          unit="/s"
          sparkline={{ values: last120(series, "transactions.commits") }}
          sub={`${formatNumber(report.commits)} commits since stats reset`}
        />
        <KpiCard
          label="Connections"
          value={formatNumber(connections.total)}
          unit={` / ${formatNumber(connections.max)}`}
          tone={connectionsTone(connections.total, connections.max)}
          sparkline={{
            values: sumValues([
              last120(series, "connections.active"),
              last120(series, "connections.idle"),
              last120(series, "connections.idle_in_transaction"),
            ]),
          }}
          sub={`${formatNumber(connections.active)} active · ${formatNumber(connections.idle_in_transaction)} idle in transaction`}
        />
        <KpiCard
          label="Cache hits"
          value={cache.value}
          unit={hit === undefined ? undefined : "%"}
          tone={cache.tone}
          sparkline={{ values: hitRatios(last120(series, "blocks.hit"), last120(series, "blocks.read")) }}
          sub="reads served from memory, last 5 min"
        />
        <KpiCard
          label="Blocked"
          link={{
            label: "Locks →",
            onClick: () => {
              onChooseView("locks");
            },
          }}
          value={formatNumber(connections.blocked)}
          unit={sessionsUnit(connections.blocked)}
          tone={connections.blocked > 0 ? "critical" : undefined}
          sparkline={{
            values: last120(series, "connections.waiting"),
            colour: connections.blocked > 0 ? "var(--critical)" : undefined,
          }}
          sub={longest !== null && longest > 0 ? `longest transaction ${formatSeconds(longest)}` : "no open transactions"}
        />
      </KpiRow>
      <Panel
        title="Activity"
        aside={
          <div className="panel-tools">
            <Segmented label="Chart" choices={GROUPS} value={group} onChange={setGroup} />
            <Segmented
              label="Range"
              choices={RANGES.map((range) => ({ value: String(range.samples), label: range.label }))}
              value={String(samples)}
              onChange={(value) => {
                setSamples(Number(value));
              }}
            />
          </div>
        }
      >
        <TimeChart key={group} times={activity.times} series={activity.series} kind={chart.kind} height={210} format={chart.format} />
      </Panel>
      <div className="panel-pair">
        <Panel
          title="Connections"
          aside={
            <button
              type="button"
              className="link-button"
              onClick={() => {
                onChooseView("sessions");
              }}
            >
              Sessions →
            </button>
          }
        >
          <Gauge
            maximum={connections.max}
            parts={[
              { label: "Active", value: connections.active, colour: "var(--accent)" },
              { label: "Idle in transaction", value: connections.idle_in_transaction, colour: "var(--warning)" },
              { label: "Idle", value: connections.idle, colour: "var(--chart-mark-strong)" },
            ]}
            centre={<BigValue value={String(share)} unit="%" size="medium" />}
            caption={`${formatNumber(connections.total)} of ${formatNumber(connections.max)} in use`}
          />
        </Panel>
        <Panel title="Findings " count={report.insights.length}>
          <FindingsList insights={report.insights} onOpenView={onChooseView} />
        </Panel>
      </div>
      <FactsRow
        facts={[
          { label: "Database", value: report.database },
          { label: "Size", value: formatBytes(report.database_size_bytes) },
          { label: "Uptime", value: formatSeconds(report.uptime_seconds) },
          { label: "Rollbacks", value: formatNumber(report.rollbacks) },
          { label: "Deadlocks", value: formatNumber(report.deadlocks) },
          { label: "Temporary files", value: formatBytes(report.temp_bytes) },
        ]}
      />
    </>
  );
}

/** The PostgreSQL overview: activity, connections, cache hits, blocking and findings. */
export function PostgresOverview({ client, connectionId, onChooseView }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load}>
      {(report) => <OverviewContent report={readOverview(report)} series={series} onChooseView={onChooseView} />}
    </ViewFrame>
  );
}
