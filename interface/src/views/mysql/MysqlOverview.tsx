import { formatRate, seriesWindow, windowValues } from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatBytes, formatNumber, formatSeconds } from "../../format/format";
import { lastValue, metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { readOverview, type MysqlOverview as Overview } from "./mysqlModel";

const ACTIVITY_WINDOW = 180;

function OverviewContent({ report, series, onChooseView }: { report: Overview; series: Series | undefined; onChooseView: (view: string) => void }) {
  const queries = lastValue(metricValues(series, "queries"));
  const window = seriesWindow(series, ACTIVITY_WINDOW);
  const waits = report.row_lock_waits;
  const hits = report.cache_hit_ratio === null ? { value: MISSING } : { value: (report.cache_hit_ratio * 100).toFixed(1), unit: "%" };
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Queries"
          value={queries === undefined ? MISSING : formatRate(queries)}
          unit="/s"
          sparkline={{ values: metricValues(series, "queries").slice(-120) }}
          sub={`${formatNumber(report.questions)} since server start`}
        />
        <KpiCard
          label="Connections"
          value={formatNumber(report.connections)}
          unit={` / ${formatNumber(report.max_connections)}`}
          sub={`${formatNumber(report.running)} running`}
        />
        <KpiCard label="Buffer pool hits" value={hits.value} unit={hits.unit} sub={`${formatBytes(report.buffer_pool_bytes)} buffer pool`} />
        <KpiCard
          label="Row lock waits"
          value={formatNumber(waits)}
          tone={waits !== null && waits > 0 ? "warning" : undefined}
          sub="transactions waiting now"
        />
      </KpiRow>
      <Panel title="Activity" note="last 15 minutes">
        <TimeChart
          times={window.times}
          series={[{ name: "queries", label: "Queries /s", values: windowValues(window, "queries") }]}
          kind="bars"
          height={210}
          format={formatRate}
        />
      </Panel>
      <Panel title="Findings " count={report.insights.length}>
        <FindingsList insights={report.insights} onOpenView={onChooseView} />
      </Panel>
      <FactsRow
        facts={[
          { label: "Database", value: report.database ?? "All user schemas" },
          { label: "Size", value: formatBytes(report.database_bytes) },
          { label: "Tables", value: formatNumber(report.tables) },
          { label: "Uptime", value: formatSeconds(report.uptime_seconds) },
          { label: "Slow queries", value: formatNumber(report.slow_queries) },
        ]}
      />
    </>
  );
}

/** The MySQL overview: query rate, connections, buffer pool, row lock waits and findings. */
export function MysqlOverview({ client, connectionId, onChooseView }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load}>
      {(report) => <OverviewContent report={readOverview(report)} series={series} onChooseView={onChooseView} />}
    </ViewFrame>
  );
}
