import { DataTable } from "../../connection/DataTable";
import { CopyButton, Panel, Pill, ViewFrame } from "../../connection/ViewParts";
import { useViewLoader } from "../../connection/useViewLoader";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber } from "../../format/format";
import {
  ISSUE_LABELS,
  foreignKeyIndexSql,
  indexSizeText,
  issueNote,
  readIndexes,
  type ForeignKey,
  type IndexesReport,
  type SqliteIndex,
} from "./sqliteModel";

const COLUMNS = ["Index", "Table", "Columns", "Kind", "Size", "Issue"];

function ForeignKeysPanel({ keys }: { keys: readonly ForeignKey[] }) {
  return (
    <Panel title="Foreign keys without an index " count={keys.length} note="deletes on the referenced table scan these tables">
      <ul className="foreign-keys">
        {keys.map((key) => {
          const sql = foreignKeyIndexSql(key);
          return (
            <li key={`${key.table}:${key.columns.join(",")}:${key.references}`}>
              <div className="foreign-key-line">
                <span className="mono">{`${key.table}(${key.columns.join(", ")})`}</span>
                <span className="note">
                  {`→ ${key.references}`}
                  {key.rows !== null ? ` · ${formatNumber(key.rows)} rows` : ""}
                </span>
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

function IndexDetail({ index }: { index: SqliteIndex }) {
  const note = issueNote(index);
  return (
    <div className="row-detail">
      {index.sql !== null ? (
        <div className="sql-line">
          <pre className="sql-text">{index.sql}</pre>
          <CopyButton text={`${index.sql};`} />
        </div>
      ) : (
        <p className="note">{`Created by a ${index.origin} constraint in the table definition.`}</p>
      )}
      {note !== null && <p className="advice">{note}</p>}
    </div>
  );
}

function IndexesContent({ report }: { report: IndexesReport }) {
  const { indexes, unindexed_foreign_keys: keys } = report;
  return (
    <>
      {keys.length > 0 && <ForeignKeysPanel keys={keys} />}
      <DataTable
        columns={COLUMNS}
        rows={indexes}
        label="Indexes"
        rowKey={(index) => index.name}
        rowName={(index) => index.name}
        empty="No indexes."
        rowClass={(index) => (index.issue === null ? undefined : "blocker")}
        detail={(index) => <IndexDetail index={index} />}
        cells={(index) => (
          <>
            <td className="mono">{index.name}</td>
            <td className="mono">{index.table}</td>
            <td className="mono">{index.columns.join(", ")}</td>
            <td>
              <div className="pill-list">
                {index.origin === "index" ? (
                  index.unique && <Pill tone="info">unique</Pill>
                ) : (
                  <Pill tone="good">{index.origin}</Pill>
                )}
                {index.partial && <Pill>partial</Pill>}
              </div>
            </td>
            <td className="number">{indexSizeText(index, formatBytes)}</td>
            <td>
              {index.issue === null ? (
                MISSING
              ) : (
                <>
                  <Pill tone="warning">{ISSUE_LABELS[index.issue]}</Pill>
                  {index.covered_by !== null && <div className="cell-sub">{`by ${index.covered_by}`}</div>}
                </>
              )}
            </td>
          </>
        )}
      />
      {!report.sizes_known && <p className="footnote">Sizes are not shown: the file is too large to measure in a few seconds.</p>}
    </>
  );
}

/** The file's indexes with unindexed foreign keys and duplicate or covered indexes. */
export function SqliteIndexes({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(30);
  const load = useViewLoader(client, connectionId, "indexes", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Indexes" }}>
      {(report) => <IndexesContent report={readIndexes(report)} />}
    </ViewFrame>
  );
}
