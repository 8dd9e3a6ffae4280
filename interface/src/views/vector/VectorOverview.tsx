import { SegmentedBars } from "../../charts/SegmentedBars";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { formatBytes, formatNumber, formatPercent, formatSeconds } from "../../format/format";
import { metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { splitUnit } from "../viewFormat";
import { deletedWarning, readOverview, type VectorCollection, type VectorOverview as Overview } from "./vectorModel";

export const MEMORY_LEGEND = [
  { label: "Vectors", colour: "var(--accent)" },
  { label: "Graph", colour: "var(--chart-2)" },
  { label: "Metadata", colour: "var(--chart-mark-strong)" },
];

/** A collection's memory parts as bar segments. */
export function memorySegments(collection: Pick<VectorCollection, "vector_bytes" | "graph_bytes" | "metadata_bytes">) {
  return [
    { label: "Vectors", value: collection.vector_bytes, colour: "var(--accent)" },
    { label: "Graph", value: collection.graph_bytes, colour: "var(--chart-2)" },
    { label: "Metadata", value: collection.metadata_bytes, colour: "var(--chart-mark-strong)" },
  ];
}

function OverviewContent({ report, series, onChooseView }: { report: Overview; series: Series | undefined; onChooseView: (view: string) => void }) {
  const size = report.vectors + report.deleted;
  const file = splitUnit(formatBytes(report.file_bytes));
  const memory = splitUnit(formatBytes(report.memory_bytes));
  const count = report.collections.length;
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Vectors"
          value={formatNumber(report.vectors)}
          sub={`in ${formatNumber(count)} ${count === 1 ? "collection" : "collections"}`}
          sparkline={{ values: metricValues(series, "vectors").slice(-120), colour: "var(--accent)" }}
        />
        <KpiCard
          label="File + WAL"
          value={file.value}
          unit={file.unit}
          sub={report.modified_seconds !== null ? `written ${formatSeconds(report.modified_seconds)} ago` : `format ${report.format_version}`}
        />
        <KpiCard label="In memory" value={memory.value} unit={memory.unit} sub="vectors, graph and metadata" />
        <KpiCard
          label="Deleted"
          value={formatNumber(report.deleted)}
          tone={deletedWarning(report.deleted, size) ? "warning" : undefined}
          sub={size > 0 ? `${formatPercent(report.deleted / size)} of the index, until compact()` : "nothing deleted"}
        />
      </KpiRow>
      <div className="panel-pair">
        <Panel
          title="Collections"
          aside={
            <button type="button" className="link-button" onClick={() => { onChooseView("index"); }}>
              Index →
            </button>
          }
        >
          {count === 0 ? (
            <p className="note">The database has no collections yet.</p>
          ) : (
            <ul className="collection-list">
              {report.collections.map((collection) => (
                <li key={collection.name}>
                  <span className="mono">{collection.name}</span>
                  <span className="muted">{`${collection.dim} dims · ${collection.metric} · ${collection.quantization}`}</span>
                  <span>{`${formatNumber(collection.live)} vectors`}</span>
                </li>
              ))}
            </ul>
          )}
        </Panel>
        <Panel title="Findings " count={report.insights.length}>
          <FindingsList insights={report.insights} onOpenView={onChooseView} />
        </Panel>
      </div>
      <Panel title="Memory by collection" note="vectors, graph and metadata; excludes cached pages and process overhead">
        <SegmentedBars
          format={(value) => formatBytes(value)}
          legend={MEMORY_LEGEND}
          items={report.collections.map((collection) => ({
            key: collection.name,
            label: <span className="mono">{collection.name}</span>,
            segments: memorySegments(collection),
          }))}
        />
      </Panel>
      <FactsRow
        facts={[
          { label: "File", value: report.path, mono: true },
          { label: "Format", value: report.format_version },
        ]}
      />
    </>
  );
}

/** The vector store file: vectors, size, memory, deleted entries, collections and findings. */
export function VectorOverview({ client, connectionId, onChooseView }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load}>
      {(report) => <OverviewContent report={readOverview(report)} series={series} onChooseView={onChooseView} />}
    </ViewFrame>
  );
}
