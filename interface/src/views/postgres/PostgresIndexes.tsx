import { useState } from "react";
import { BarList } from "../../charts/BarList";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataGrid, type GridColumn } from "../../connection/DataTable";
import { CopyButton, FilterBox, Panel, Pill, Segmented, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber } from "../../format/format";
import {
  ISSUE_TONES,
  dropIndexSql,
  foreignKeyIndexSql,
  indexAdvice,
  indexPasses,
  indexSummary,
  listFootnote,
  readIndexes,
  spansSchemas,
  stoppedAtLimit,
  type ForeignKey,
  type IndexFilter,
  type PgIndex,
} from "./postgresModel";

const FILTERS: readonly { value: IndexFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "review", label: "To review" },
  { value: "unused", label: "Unused" },
  { value: "duplicate", label: "Duplicate and redundant" },
];


function IssuePill({ index }: { index: PgIndex }) {
  return index.issue === null ? null : <Pill tone={ISSUE_TONES[index.issue]}>{index.issue}</Pill>;
}

function IndexDetail({ index }: { index: PgIndex }) {
  const advice = indexAdvice(index);
  return (
    <div className="row-detail">
      <CopyButton text={index.definition} label="Copy definition" />
      <pre className="sql-text">{index.definition}</pre>
      {advice !== null && (
        <div className="advice">
          <p>{advice}</p>
          <div className="sql-line">
            <code>{dropIndexSql(index)}</code>
            <CopyButton text={dropIndexSql(index)} />
          </div>
        </div>
      )}
      <p className="note">{`${formatNumber(index.tuples_fetched)} rows fetched through this index · ${index.method}`}</p>
    </div>
  );
}

function ForeignKeysPanel({ keys }: { keys: readonly ForeignKey[] }) {
  return (
    <Panel title="Foreign keys without an index " count={keys.length}>
      <p className="note">
        Deleting or updating a row in the referenced table scans the whole referencing table. An index on the foreign
        key columns fixes that and speeds up joins.
      </p>
      <ul className="foreign-keys">
        {keys.map((key) => {
          const sql = foreignKeyIndexSql(key);
          return (
            <li key={`${key.table}:${key.constraint}`}>
              <div className="foreign-key-line">
                <span className="mono">{`${key.table} (${key.columns.join(", ")})`}</span>
                <span className="note">{`→ ${key.references}`}</span>
                <span className="note">{`${formatNumber(key.table_rows)} rows`}</span>
              </div>
              <div className="sql-line">
                <code>{sql}</code>
                <CopyButton text={sql} />
              </div>
            </li>
          );
        })}
      </ul>
    </Panel>
  );
}

function IndexesContent({ indexes, keys, truncated }: { indexes: PgIndex[]; keys: ForeignKey[]; truncated: boolean }) {
  const [kind, setKind] = useState<IndexFilter>("all");
  const [filter, setFilter] = useState("");
  const summary = indexSummary(indexes);
  const several = spansSchemas(indexes);
  const largest = [...indexes].sort((a, b) => b.size_bytes - a.size_bytes).slice(0, 8);
  const shown = indexes.filter((index) => indexPasses(index, kind, filter));
  const tableOf = (index: PgIndex) => (several ? `${index.schema}.${index.table}` : index.table);
  const kinds = (index: PgIndex) => [index.primary ? "primary key" : index.unique ? "unique" : "", index.method === "btree" ? "" : index.method].filter(Boolean);
  const columns: GridColumn<PgIndex>[] = [
    {
      name: "Index",
      text: (index) => `${index.name} on ${tableOf(index)}`,
      widest: (index) => (index.name.length > tableOf(index).length + 3 ? index.name : `on ${tableOf(index)}`),
      render: (index) => (
        <>
          <div className="mono">{index.name}</div>
          <div className="cell-sub">{`on ${tableOf(index)}`}</div>
        </>
      ),
      minWidth: 180,
    },
    { name: "Size", text: (index) => formatBytes(index.size_bytes), className: "number" },
    { name: "Scans", text: (index) => formatNumber(index.scans), className: "number" },
    { name: "Rows read", text: (index) => formatNumber(index.tuples_read), className: "number" },
    {
      name: "Kind",
      text: (index) => kinds(index).join(" "),
      render: (index) => (
        <div className="pill-list">
          {index.primary ? <Pill tone="good">primary key</Pill> : index.unique && <Pill tone="info">unique</Pill>}
          {index.method !== "btree" && <Pill>{index.method}</Pill>}
        </div>
      ),
      minWidth: 120,
    },
    {
      name: "Finding",
      text: (index) => [index.issue ?? MISSING, index.covered_by === null ? "" : `covered by ${index.covered_by}`].filter(Boolean).join(" "),
      widest: (index) => (index.covered_by === null ? (index.issue ?? MISSING) : `covered by ${index.covered_by}`),
      render: (index) => (
        <>
          <div>{index.issue === null ? MISSING : <IssuePill index={index} />}</div>
          {index.covered_by !== null && <div className="cell-sub">{`covered by ${index.covered_by}`}</div>}
        </>
      ),
      minWidth: 110,
    },
  ];

  return (
    <>
      <KpiRow>
        <KpiCard label="Indexes" value={formatNumber(indexes.length)} sub={`${formatBytes(summary.totalBytes)} in total`} />
        <KpiCard
          label="To review"
          value={formatNumber(summary.toReview)}
          tone={summary.toReview > 0 ? "warning" : undefined}
          sub={summary.toReview > 0 ? `${formatBytes(summary.freeableBytes)} could be freed` : "nothing unused or duplicated"}
        />
        <KpiCard
          label="Foreign keys without index"
          value={formatNumber(keys.length)}
          tone={keys.some((key) => key.table_rows >= 10000) ? "warning" : undefined}
          sub="slow deletes on the referenced table"
        />
        <KpiCard
          label="Invalid"
          value={formatNumber(summary.invalid)}
          tone={summary.invalid > 0 ? "critical" : undefined}
          sub="left by a failed concurrent build"
        />
      </KpiRow>
      <Panel title="Largest indexes" note="blue: in use · gray: flagged for review">
        <BarList
          format={formatBytes}
          items={largest.map((index) => ({
            key: `${index.schema}.${index.name}`,
            label: (
              <>
                <span className="mono">{index.name}</span> <IssuePill index={index} />
              </>
            ),
            value: index.size_bytes,
            accent: index.issue === null,
            hint: `${formatNumber(index.scans)} scans · on ${index.table}`,
          }))}
        />
      </Panel>
      {keys.length > 0 && <ForeignKeysPanel keys={keys} />}
      <DataGrid
        grid={columns}
        rows={shown}
        label="Indexes"
        rowKey={(index) => `${index.schema}.${index.name}`}
        rowName={(index) => index.name}
        empty="No indexes match."
        tall
        givesWay={0}
        rowClass={(index) =>
          index.issue === "invalid" ? "blocked" : index.issue === "duplicate" || index.issue === "redundant" ? "blocker" : undefined
        }
        detail={(index) => <IndexDetail index={index} />}
        toolbar={
          <>
            <Segmented label="Show" choices={FILTERS} value={kind} onChange={setKind} />
            <FilterBox value={filter} onChange={setFilter} placeholder="Filter by index, table, column…" />
          </>
        }
        footnote={listFootnote(shown.length, indexes.length, "indexes", truncated, "scan counts are since statistics were reset · click a row for the definition")}
      />
    </>
  );
}

/** Indexes with their review findings and the SQL to copy. */
export function PostgresIndexes({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(30);
  const load = useViewLoader(client, connectionId, "indexes", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Indexes" }}>
      {(report) => {
        const { indexes, unindexed_foreign_keys } = readIndexes(report);
        return <IndexesContent indexes={indexes} keys={unindexed_foreign_keys} truncated={stoppedAtLimit(report)} />;
      }}
    </ViewFrame>
  );
}
