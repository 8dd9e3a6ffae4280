import { formatRate, seriesWindow, windowValues } from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { insightsOf, numberOrNull, objectOf, textOrNull, textsOf, type JsonObject } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatBytes, formatNumber, formatSeconds } from "../../format/format";
import { lastValue, metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { splitUnit } from "../viewFormat";

function OverviewContent({ report, series, onChooseView }: { report: JsonObject; series: Series | undefined; onChooseView: (view: string) => void }) {
  const operations = lastValue(metricValues(series, "operations"));
  const window = seriesWindow(series, 180);
  const storage = splitUnit(formatBytes(numberOrNull(report, "storage_bytes")));
  const insights = insightsOf(report);
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Operations"
          value={operations === undefined ? MISSING : formatRate(operations)}
          unit="/s"
          sparkline={{ values: metricValues(series, "operations").slice(-120) }}
          sub="server counters, including monitoring"
        />
        <KpiCard label="Connections" value={formatNumber(numberOrNull(report, "connections"))} sub="open client connections" />
        <KpiCard label="Documents" value={formatNumber(numberOrNull(report, "documents"))} sub={`${formatNumber(numberOrNull(report, "collections"))} collections`} />
        <KpiCard label="Storage" value={storage.value} unit={storage.unit} sub={`${formatBytes(numberOrNull(report, "index_bytes"))} indexes`} />
      </KpiRow>
      <Panel title="Activity" note="last 15 minutes">
        <TimeChart
          times={window.times}
          series={[{ name: "operations", label: "Operations /s", values: windowValues(window, "operations") }]}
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
      <Panel title="Findings " count={insights.length}>
        <FindingsList insights={insights} onOpenView={onChooseView} />
      </Panel>
      <FactsRow
        facts={[
          { label: "Database", value: textOrNull(report, "database") ?? MISSING },
          { label: "Resident memory", value: formatBytes(numberOrNull(report, "memory_bytes")) },
          { label: "Uptime", value: formatSeconds(numberOrNull(report, "uptime_seconds")) },
          { label: "Access", value: "Read-only" },
        ]}
      />
    </>
  );
}

/** The MongoDB overview: operation rate, connections, documents, storage and findings. */
export function MongoOverview({ client, connectionId, onChooseView }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load}>
      {(report) => <OverviewContent report={objectOf(report)} series={series} onChooseView={onChooseView} />}
    </ViewFrame>
  );
}
