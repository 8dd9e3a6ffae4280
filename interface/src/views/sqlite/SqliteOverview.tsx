import { SegmentedBars } from "../../charts/SegmentedBars";
import { FindingsList } from "../../connection/FindingsList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatBytes, formatNumber, formatPercent, formatSeconds } from "../../format/format";
import { metricValues } from "../../model/series";
import { splitUnit } from "../viewFormat";
import { freeSpace, readOverview, type SqliteOverview as Overview } from "./sqliteModel";
import type { Series } from "../../backend/types";

const SEGMENTS = [
  { label: "Table", colour: "var(--accent)" },
  { label: "Indexes", colour: "var(--chart-2)" },
];

function OverviewContent({ report, series, onChooseView }: { report: Overview; series: Series | undefined; onChooseView: (view: string) => void }) {
  const file = splitUnit(formatBytes(report.file_bytes));
  const free = freeSpace(report);
  const freeBytes = splitUnit(formatBytes(free.bytes));
  const wal = report.wal_bytes === null ? { value: MISSING } : splitUnit(formatBytes(report.wal_bytes));

  return (
    <>
      <KpiRow>
        <KpiCard
          label="File"
          value={file.value}
          unit={file.unit}
          sub={report.modified_seconds !== null ? `written ${formatSeconds(report.modified_seconds)} ago` : report.path}
          sparkline={{ values: metricValues(series, "file.bytes").slice(-120), colour: "var(--accent)" }}
        />
        <KpiCard
          label="Free pages"
          value={freeBytes.value}
          unit={freeBytes.unit}
          tone={free.warning ? "warning" : undefined}
          sub={`${formatPercent(free.share)} of the file · ${formatNumber(report.freelist_count)} pages`}
        />
        <KpiCard
          label="Write-ahead log"
          value={wal.value}
          unit={wal.unit}
          sub={`journal_mode ${report.journal_mode}`}
        />
        <KpiCard
          label="Schema"
          value={formatNumber(report.tables)}
          sub={`tables · ${formatNumber(report.indexes)} indexes · ${formatNumber(report.views)} views · ${formatNumber(report.triggers)} triggers`}
        />
      </KpiRow>
      <div className="panel-pair">
        <Panel
          title="Largest tables"
          aside={
            <button
              type="button"
              className="link-button"
              onClick={() => {
                onChooseView("tables");
              }}
            >
              Tables →
            </button>
          }
        >
          {report.largest.length === 0 ? (
            <p className="note">Sizes are not known: the file is too large to measure in a few seconds.</p>
          ) : (
            <SegmentedBars
              format={formatBytes}
              legend={SEGMENTS}
              items={report.largest.map((table) => ({
                key: table.name,
                label: <span className="mono">{table.name}</span>,
                ...(table.rows === null ? {} : { hint: `${formatNumber(table.rows)} rows` }),
                segments: [
                  { label: "Table", value: table.bytes, colour: "var(--accent)" },
                  { label: "Indexes", value: table.index_bytes, colour: "var(--chart-2)" },
                ],
              }))}
            />
          )}
        </Panel>
        <Panel title="Findings " count={report.insights.length}>
          <FindingsList insights={report.insights} onOpenView={onChooseView} />
        </Panel>
      </div>
      <FactsRow
        facts={[
          { label: "File", value: report.path, mono: true },
          { label: "SQLite", value: report.sqlite_version },
          { label: "Page size", value: formatBytes(report.page_size) },
          { label: "auto_vacuum", value: report.auto_vacuum },
          { label: "Encoding", value: report.encoding },
          { label: "user_version", value: String(report.user_version) },
        ]}
      />
    </>
  );
}

/** The SQLite file: its size, free pages, write-ahead log, schema, largest tables and findings. */
export function SqliteOverview({ client, connectionId, onChooseView }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load}>
      {(report) => <OverviewContent report={readOverview(report)} series={series} onChooseView={onChooseView} />}
    </ViewFrame>
  );
}
