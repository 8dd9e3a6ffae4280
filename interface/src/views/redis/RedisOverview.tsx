import { useState } from "react";
import { BigValue } from "../../charts/BigValue";
import { Gauge } from "../../charts/Gauge";
import { DEFAULT_WINDOW, RANGES, formatRate, hitRatios, type ChartKind } from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { insightsOf, numberOrNull, objectOf, textOrNull, type JsonObject } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, Segmented, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatBytes, formatNumber, formatPercent, formatSeconds } from "../../format/format";
import { metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { metricChart, type MetricSeries } from "../postgres/postgresCharts";
import { splitUnit } from "../viewFormat";
import { memoryCritical, overviewFigures } from "./redisModel";

type ChartGroup = "commands" | "hits" | "network" | "memory";

const GROUPS: readonly { value: ChartGroup; label: string }[] = [
  { value: "commands", label: "Commands" },
  { value: "hits", label: "Hits and misses" },
  { value: "network", label: "Network" },
  { value: "memory", label: "Memory" },
];

const bytes = (value: number) => formatBytes(value);

const GROUP_CHARTS: Readonly<Record<ChartGroup, { kind: ChartKind; series: readonly MetricSeries[]; format: (value: number) => string }>> = {
  commands: { kind: "bars", series: [{ label: "Commands /s", key: "commands" }], format: formatRate },
  hits: {
    kind: "lines",
    series: [
      { label: "Hits /s", key: "keyspace.hits", colour: "var(--accent)" },
      { label: "Misses /s", key: "keyspace.misses", colour: "var(--chart-4)" },
    ],
    format: formatRate,
  },
  network: {
    kind: "lines",
    series: [
      { label: "In /s", key: "net.input_bytes", colour: "var(--accent)" },
      { label: "Out /s", key: "net.output_bytes", colour: "var(--chart-2)" },
    ],
    format: bytes,
  },
  memory: { kind: "lines", series: [{ label: "Used", key: "memory.used", colour: "var(--accent)" }], format: bytes },
};

const last120 = (series: Series | undefined, key: string) => metricValues(series, key).slice(-120);

function OverviewContent({ report, series, onChooseView }: { report: JsonObject; series: Series | undefined; onChooseView: (view: string) => void }) {
  const [group, setGroup] = useState<ChartGroup>("commands");
  const [samples, setSamples] = useState<number>(DEFAULT_WINDOW);
  const figures = overviewFigures(report, series);
  const { used, max, hit } = figures;
  const critical = memoryCritical(used, max);
  const memory = splitUnit(formatBytes(used));
  const maxClients = numberOrNull(report, "max_clients");
  const fragmentation = numberOrNull(report, "fragmentation_ratio");
  const chart = GROUP_CHARTS[group];
  const activity = metricChart(series, chart.series, samples);
  const insights = insightsOf(report);
  const text = (key: string) => textOrNull(report, key) ?? MISSING;
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Operations"
          value={figures.operations === null ? MISSING : formatRate(figures.operations)}
          unit="/s"
          sparkline={{ values: last120(series, "commands") }}
          sub="commands processed per second"
        />
        <KpiCard
          label="Memory"
          link={{ label: "Memory →", onClick: () => { onChooseView("memory"); } }}
          value={memory.value}
          unit={memory.unit}
          tone={critical ? "critical" : undefined}
          sparkline={{ values: last120(series, "memory.used") }}
          sub={max > 0 ? `${formatPercent(used / max, 0)} of ${formatBytes(max)}` : "no maxmemory limit"}
        />
        <KpiCard
          label="Hit ratio"
          value={hit === null ? MISSING : (hit * 100).toFixed(1)}
          unit={hit === null ? undefined : "%"}
          tone={hit !== null && hit < 0.8 ? "warning" : undefined}
          sparkline={{ values: hitRatios(last120(series, "keyspace.hits"), last120(series, "keyspace.misses")) }}
          sub="lookups that found a key, last 5 min"
        />
        <KpiCard
          label="Clients"
          link={{ label: "Clients →", onClick: () => { onChooseView("clients"); } }}
          value={formatNumber(numberOrNull(report, "connected_clients"))}
          unit={maxClients === null ? undefined : ` / ${formatNumber(maxClients)}`}
          sparkline={{ values: last120(series, "clients.connected") }}
          sub={`${formatNumber(numberOrNull(report, "blocked_clients"))} blocked`}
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
              onChange={(value) => { setSamples(Number(value)); }}
            />
          </div>
        }
      >
        <TimeChart key={group} times={activity.times} series={activity.series} kind={chart.kind} height={210} format={chart.format} />
      </Panel>
      <div className="panel-pair">
        {max > 0 ? (
          <Panel title="Memory">
            <Gauge
              maximum={max}
              parts={[{ label: "Used", value: used, colour: critical ? "var(--critical)" : "var(--accent)" }]}
              centre={<BigValue value={String(Math.round((used / max) * 100))} unit="%" size="medium" />}
              caption={`${formatBytes(used)} of ${formatBytes(max)}`}
            />
          </Panel>
        ) : (
          <Panel title="Keys" aside={<button type="button" className="link-button" onClick={() => { onChooseView("keys"); }}>Keys →</button>}>
            <Gauge
              maximum={figures.keys}
              parts={[
                { label: "With expiry", value: figures.expires, colour: "var(--accent)" },
                { label: "Persistent", value: figures.keys - figures.expires, colour: "var(--chart-mark-strong)" },
              ]}
              centre={<BigValue value={formatNumber(figures.keys)} size="medium" />}
              caption="keys in all databases"
            />
          </Panel>
        )}
        <Panel title="Findings " count={insights.length}>
          <FindingsList insights={insights} onOpenView={onChooseView} />
        </Panel>
      </div>
      <FactsRow
        facts={[
          { label: "Version", value: `${textOrNull(report, "flavor") ?? ""} ${textOrNull(report, "version") ?? ""}`.trim() || MISSING },
          { label: "Role", value: text("role") },
          { label: "Uptime", value: formatSeconds(numberOrNull(report, "uptime_seconds")) },
          { label: "Eviction", value: text("eviction_policy") },
          { label: "Fragmentation", value: fragmentation === null ? MISSING : fragmentation.toFixed(2) },
          { label: "Last snapshot", value: text("last_save_status") },
          { label: "Evicted", value: formatNumber(numberOrNull(report, "evicted_keys")) },
        ]}
      />
    </>
  );
}

/** The Redis overview: operations, memory, hit ratio, clients, activity and findings. */
export function RedisOverview({ client, connectionId, onChooseView }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load}>
      {(report) => <OverviewContent report={objectOf(report)} series={series} onChooseView={onChooseView} />}
    </ViewFrame>
  );
}
