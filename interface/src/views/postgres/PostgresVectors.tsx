import { FindingsList } from "../../connection/FindingsList";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { CopyButton, Panel, Pill, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, collapseWhitespace, formatBytes, formatMilliseconds, formatNumber, formatSeconds } from "../../format/format";
import {
  buildProgress,
  distanceLabel,
  methodLabel,
  readVectors,
  settingValueText,
  unindexedLarge,
  vectorTypeText,
  type VectorIndex,
  type VectorsReport,
} from "./postgresModel";

const COLUMN_HEADERS = ["Column", "Type", "Rows", "Table size", "Indexed by"];
const INDEX_HEADERS = ["Index", "Method", "Distance", "Parameters", "Size", "Scans"];

function IndexDetail({ index }: { index: VectorIndex }) {
  return (
    <div className="row-detail">
      <div className="sql-line">
        <code>{index.definition}</code>
        <CopyButton text={`${index.definition};`} label="Copy definition" />
      </div>
      <dl className="detail-facts">
        <div>
          <dt>Operator class</dt>
          <dd className="mono">{index.operator_class}</dd>
        </div>
        <div>
          <dt>Queries use it with</dt>
          <dd className="mono">{`ORDER BY ${index.column ?? "…"} ${index.operator} $1 LIMIT k`}</dd>
        </div>
      </dl>
    </div>
  );
}

function VectorsContent({ report }: { report: VectorsReport }) {
  const { columns, indexes, builds, settings, queries } = report;
  const several = new Set([...columns.map((column) => column.schema), ...indexes.map((index) => index.schema)]).size > 1;
  const tableName = (schema: string, table: string) => (several ? `${schema}.${table}` : table);
  const unindexed = columns.filter((column) => column.indexes.length === 0);
  const hnsw = indexes.filter((index) => index.method === "hnsw").length;
  const ivfflat = indexes.filter((index) => index.method === "ivfflat").length;
  const searches = queries?.reduce((sum, query) => sum + query.calls, 0);

  return (
    <>
      <KpiRow>
        <KpiCard
          label="Vector columns"
          value={formatNumber(columns.length)}
          tone={columns.some(unindexedLarge) ? "warning" : undefined}
          sub={unindexed.length > 0 ? `${formatNumber(unindexed.length)} without an index` : "all indexed"}
        />
        <KpiCard
          label="Vector indexes"
          value={formatNumber(indexes.length)}
          sub={`${formatNumber(hnsw)} HNSW · ${formatNumber(ivfflat)} IVFFlat`}
        />
        <KpiCard
          label="Index size"
          value={formatBytes(indexes.reduce((sum, index) => sum + index.size_bytes, 0))}
          sub={`${formatBytes(columns.reduce((sum, column) => sum + column.table_bytes, 0))} in tables with vectors`}
        />
        <KpiCard
          label="Vector searches"
          value={searches === undefined ? MISSING : formatNumber(searches)}
          sub={
            queries === null
              ? "needs pg_stat_statements"
              : `in ${formatNumber(queries.length)} statements since the statistics reset`
          }
        />
      </KpiRow>
      {report.insights.length > 0 && (
        <Panel title="Findings " count={report.insights.length}>
          <FindingsList insights={report.insights} />
        </Panel>
      )}
      {builds.length > 0 && (
        <Panel title="Building now " count={builds.length}>
          <ul className="builds">
            {builds.map((build) => {
              const progress = buildProgress(build);
              return (
                <li key={`${build.pid}:${build.index}`}>
                  <span className="mono">{build.index === "" ? "new index" : build.index}</span>
                  <span className="note">{`on ${build.table} · ${build.phase} · ${formatSeconds(build.seconds)}`}</span>
                  <span className="progress-track">
                    <span className="progress-fill" style={{ width: `${(progress.ratio ?? 0) * 100}%` }} />
                  </span>
                  <span className="number">{progress.text}</span>
                </li>
              );
            })}
          </ul>
        </Panel>
      )}
      <Panel title="Columns" note="row counts are estimates from statistics">
        <DataTable
          columns={COLUMN_HEADERS}
          rows={columns}
          label="Vector columns"
          rowKey={(column) => `${column.schema}.${column.table}.${column.column}`}
          empty="No vector, halfvec or sparsevec columns in this database yet."
          rowClass={(column) => (unindexedLarge(column) ? "blocker" : undefined)}
          cells={(column) => (
            <>
              <td className="mono">{`${tableName(column.schema, column.table)}.${column.column}`}</td>
              <td className="mono">{vectorTypeText(column)}</td>
              <td className="number">{formatNumber(column.rows)}</td>
              <td className="number">{formatBytes(column.table_bytes)}</td>
              <td>
                {column.indexes.length > 0 ? (
                  <div className="pill-list">
                    {column.indexes.map((name) => (
                      <Pill key={name}>{name}</Pill>
                    ))}
                  </div>
                ) : (
                  <span className={column.rows >= 10000 ? "warning-text" : "muted"}>
                    no index · searches read every row
                  </span>
                )}
              </td>
            </>
          )}
        />
      </Panel>
      <Panel title="Indexes" note="click an index for its definition">
        <DataTable
          columns={INDEX_HEADERS}
          rows={indexes}
          label="Vector indexes"
          rowKey={(index) => `${index.schema}.${index.name}`}
          rowName={(index) => index.name}
          empty="No HNSW or IVFFlat indexes."
          rowClass={(index) => (index.valid ? undefined : "blocker")}
          detail={(index) => <IndexDetail index={index} />}
          cells={(index) => {
            const table = tableName(index.schema, index.table);
            return (
              <>
                <td>
                  <div className="mono">{index.name}</div>
                  <div className="cell-sub">
                    {index.column === null ? `${table} (expression)` : `${table}.${index.column}`}
                  </div>
                </td>
                <td>
                  <div className="pill-list">
                    <Pill>{methodLabel(index.method)}</Pill>
                    {!index.valid && <Pill tone="critical">invalid</Pill>}
                  </div>
                </td>
                <td>
                  <div>{distanceLabel(index.distance)}</div>
                  <div className="cell-sub mono">{`ORDER BY … ${index.operator}`}</div>
                </td>
                <td className="mono">{index.parameters.map(([name, value]) => `${name} ${value}`).join(" · ")}</td>
                <td className="number">
                  <div>{formatBytes(index.size_bytes)}</div>
                  <div className="cell-sub">{`${formatNumber(index.table_rows)} rows`}</div>
                </td>
                <td className={index.scans === 0 ? "number muted" : "number"}>{formatNumber(index.scans)}</td>
              </>
            );
          }}
        />
      </Panel>
      <div className="panel-pair">
        <Panel title="Search settings" note="for this session; SET changes them per query">
          <dl className="settings-list">
            {settings.map((setting) => (
              <div key={setting.name}>
                <dt className="mono">{setting.name}</dt>
                <dd>
                  <span className="mono">{settingValueText(setting)}</span>
                  <span className="note">{setting.description}</span>
                </dd>
              </div>
            ))}
          </dl>
        </Panel>
        <Panel title="Vector queries" note="by total time">
          {queries === null ? (
            <p className="note">Install pg_stat_statements to see which nearest-neighbour queries take the most time.</p>
          ) : queries.length === 0 ? (
            <p className="note">No statements with a distance operator since the statistics reset.</p>
          ) : (
            <ul className="query-list">
              {queries.slice(0, 8).map((query, index) => (
                <li key={`${index}:${query.query}`}>
                  <span className="mono query-line" title={query.query}>
                    {collapseWhitespace(query.query)}
                  </span>
                  <span className="note">
                    {`${formatMilliseconds(query.mean_ms)} avg · ${formatNumber(query.calls)} calls · ${formatMilliseconds(query.total_ms)} total`}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </Panel>
      </div>
    </>
  );
}

/** pgvector columns, indexes, builds, settings and nearest-neighbour queries. */
export function PostgresVectors({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const load = useViewLoader(client, connectionId, "vectors", {}, period);
  const version = load.report === undefined ? "" : readVectors(load.report).extension_version;
  return (
    <ViewFrame load={load} header={{ title: "Vectors", tools: <Pill tone="info">{`pgvector ${version}`}</Pill> }}>
      {(report) => <VectorsContent report={readVectors(report)} />}
    </ViewFrame>
  );
}
