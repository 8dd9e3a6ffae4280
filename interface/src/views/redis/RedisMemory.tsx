import { useState } from "react";
import { BarList } from "../../charts/BarList";
import { seriesWindow, windowValues } from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { numberOf, numberOrNull, objectOf, recordsOf, textOf, textOrNull, type JsonObject } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { ErrorBox, LoadingLine, Panel, Pill, Segmented, ViewHeader } from "../../connection/ViewParts";
import { refreshNote, useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { formatBytes, formatNumber, formatPercent } from "../../format/format";
import { metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { splitUnit } from "../viewFormat";
import { breakdownColour, fragmentationWarning, memoryCritical, readSample, sampleFootnote } from "./redisModel";

const SAMPLES = [
  { value: "2000", label: "2,000 keys" },
  { value: "10000", label: "10,000" },
  { value: "20000", label: "20,000" },
] as const;
type SampleSize = (typeof SAMPLES)[number]["value"];

function TypePill({ type }: { type: string }) {
  return <Pill className={`type-${type}`}>{type}</Pill>;
}

function Breakdown({ parts }: { parts: { name: string; bytes: number }[] }) {
  const total = parts.reduce((sum, part) => sum + part.bytes, 0);
  return (
    <Panel title="Where memory goes">
      <div className="breakdown-bar">
        {parts.map((part, index) => (
          <span
            key={part.name}
            title={`${part.name}: ${formatBytes(part.bytes)}`}
            style={{ width: `${(part.bytes / Math.max(1, total)) * 100}%`, background: breakdownColour(index) }}
          />
        ))}
      </div>
      <ul className="breakdown-legend">
        {parts.map((part, index) => (
          <li key={part.name}>
            <span className="swatch" style={{ background: breakdownColour(index) }} />
            <span>{part.name}</span>
            <span className="mono">{formatBytes(part.bytes)}</span>
            <span className="muted">{formatPercent(part.bytes / Math.max(1, total), 0)}</span>
          </li>
        ))}
      </ul>
    </Panel>
  );
}

function MemoryContent({ report, series, sample: size, onSample, period }: { report: JsonObject; series: Series | undefined; sample: SampleSize; onSample: (size: SampleSize) => void; period: number | null }) {
  const used = numberOf(report, "used_bytes");
  const max = numberOf(report, "max_bytes");
  const fragmentation = numberOrNull(report, "fragmentation_ratio");
  const keys = numberOf(report, "keys");
  const sample = readSample(report);
  const sampled = sample.patterns.reduce((sum, pattern) => sum + pattern.bytes, 0);
  const breakdown = recordsOf(report, "breakdown", (row) => ({ name: textOf(row, "name"), bytes: numberOf(row, "bytes") }));
  const usedText = splitUnit(formatBytes(used));
  const rss = splitUnit(formatBytes(numberOrNull(report, "rss_bytes")));
  const peak = splitUnit(formatBytes(numberOrNull(report, "peak_bytes")));
  const window = seriesWindow(series, 720);
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Used"
          value={usedText.value}
          unit={usedText.unit}
          tone={memoryCritical(used, max) ? "critical" : undefined}
          sub={max > 0 ? `${formatPercent(used / max)} of ${formatBytes(max)} · ${textOf(report, "eviction_policy")}` : "no maxmemory limit"}
          sparkline={{ values: metricValues(series, "memory.used").slice(-120) }}
        />
        <KpiCard
          label="Process memory"
          value={rss.value}
          unit={rss.unit}
          tone={fragmentationWarning(fragmentation, used) ? "warning" : undefined}
          sub={fragmentation === null ? "as the operating system sees it" : `fragmentation ${fragmentation.toFixed(2)}`}
        />
        <KpiCard label="Peak" value={peak.value} unit={peak.unit} sub={textOrNull(report, "allocator") ?? "highest since start"} />
        <KpiCard
          label="Keys"
          value={formatNumber(keys)}
          sub={sample.scanned > 0 ? `${formatBytes(Math.round(sampled / sample.scanned))} per key on average` : "in this database"}
        />
      </KpiRow>
      {breakdown.length > 0 && <Breakdown parts={breakdown} />}
      <Panel title="Used memory" note="last hour">
        <TimeChart
          times={window.times}
          series={[{ name: "memory.used", label: "Used", values: windowValues(window, "memory.used") }]}
          kind="lines"
          height={140}
          format={(value) => formatBytes(value)}
          {...(max > 0 ? { top: max } : {})}
        />
      </Panel>
      <div className="sub-heading">
        <h3>Key patterns</h3>
        <Segmented label="Sample" choices={SAMPLES} value={size} onChange={onSample} />
      </div>
      <div className="panel-pair">
        <Panel title="Memory by key pattern" note={sample.complete ? "measured" : "estimated for the whole database"}>
          {sample.patterns.length === 0 ? (
            <p className="note">No keys in this database.</p>
          ) : (
            <BarList
              format={(value) => formatBytes(value)}
              items={sample.patterns.slice(0, 12).map((pattern, index) => ({
                key: pattern.pattern,
                label: (
                  <>
                    <span className="mono">{pattern.pattern}</span> <TypePill type={pattern.type} />
                  </>
                ),
                value: sample.complete ? pattern.bytes : pattern.estimated_bytes,
                accent: index === 0,
                hint: `${formatNumber(pattern.keys)} keys sampled`,
              }))}
            />
          )}
        </Panel>
        <Panel title="Largest keys">
          <DataTable
            columns={["Largest keys", "Type", "Memory"]}
            rows={sample.largest}
            label="Largest keys"
            rowKey={(key, index) => `${index}:${key.key}`}
            empty="No keys in this database."
            cells={(key) => (
              <>
                <td className="mono">
                  <div className="clamp-lines">{key.key}</div>
                </td>
                <td>
                  <TypePill type={key.type} />
                </td>
                <td className="number">{formatBytes(key.bytes)}</td>
              </>
            )}
          />
        </Panel>
      </div>
      <p className="footnote">{`${sampleFootnote(sample, keys)}${refreshNote(period)}`}</p>
    </>
  );
}

/** Where a Redis server's memory goes, and which key patterns hold it. */
export function RedisMemory({ client, connectionId }: ViewScreenProps) {
  const [sample, setSample] = useState<SampleSize>("2000");
  const period = useViewPeriod(30);
  const seriesPeriod = useViewPeriod();
  const load = useViewLoader(client, connectionId, "memory", { sample: Number(sample) }, period);
  const series = useSeries(client, connectionId, seriesPeriod);
  const { report, error, loading, updatedAt, reload } = load;
  if (report === undefined) return error !== undefined ? <ErrorBox message={error} onRetry={reload} /> : <LoadingLine label="Sampling keys…" />;
  return (
    <div className="view">
      <ViewHeader title="Memory" updatedAt={updatedAt} loading={loading} onRefresh={reload} />
      {error !== undefined && <ErrorBox message={error} onRetry={reload} />}
      <MemoryContent report={objectOf(report)} series={series} sample={sample} onSample={setSample} period={period} />
    </div>
  );
}
