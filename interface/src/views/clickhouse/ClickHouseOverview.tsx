import { formatRate, seriesWindow, windowValues } from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { numberOrNull, objectOf, textOrNull, textsOf, type JsonObject } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatBytes, formatNumber, formatSeconds } from "../../format/format";
import { lastValue, metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { splitUnit } from "../viewFormat";

function OverviewContent({ report, series }: { report: JsonObject; series: Series | undefined }) {
  const queries = lastValue(metricValues(series, "queries"));
  const window = seriesWindow(series, 180);
  const storage = splitUnit(formatBytes(numberOrNull(report, "database_bytes")));
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Queries"
          value={queries === undefined ? MISSING : formatRate(queries)}
          unit="/s"
          sparkline={{ values: metricValues(series, "queries").slice(-120) }}
          sub="server counters, including monitoring"
        />
        <KpiCard label="Running" value={formatNumber(numberOrNull(report, "running"))} sub="queries on this server" />
        <KpiCard label="Rows" value={formatNumber(numberOrNull(report, "rows"))} sub={`${formatNumber(numberOrNull(report, "tables"))} tables · metadata totals`} />
        <KpiCard label="Storage" value={storage.value} unit={storage.unit} sub={`${formatBytes(numberOrNull(report, "memory_bytes"))} tracked memory`} />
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
      {textsOf(report, "warnings").map((warning, index) => (
        <p key={index} className="note">
          {warning}
        </p>
      ))}
      <FactsRow
        facts={[
          { label: "Database", value: textOrNull(report, "database") ?? MISSING },
          { label: "Connections", value: formatNumber(numberOrNull(report, "connections")) },
          { label: "Uptime", value: formatSeconds(numberOrNull(report, "uptime_seconds")) },
          { label: "Access", value: "Read-only" },
        ]}
      />
    </>
  );
}

/** The ClickHouse overview: query rate, running queries, rows and storage. */
export function ClickHouseOverview({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return <ViewFrame load={load}>{(report) => <OverviewContent report={objectOf(report)} series={series} />}</ViewFrame>;
}
