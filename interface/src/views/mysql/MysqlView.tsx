import { useState, type ReactNode } from "react";
import type { JsonValue } from "../../backend/types";
import { flag, listOf, numberOrNull, objectOf, textOf, textOrNull, textsOf, type JsonObject } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { ErrorBox, FilterBox, Panel, Pill, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatMilliseconds, formatNumber, formatSeconds } from "../../format/format";
import { bigInteger } from "../../model/dashboard";
import {
  TABLES_FOOTNOTE,
  cellText,
  channelTitle,
  filterRows,
  indexesFootnote,
  rowsOf,
  viewTitle,
} from "./mysqlModel";
import { PlainTable, QueryCell, Stacked } from "./PlainTable";

type Content = (report: JsonObject, filter: string) => ReactNode;

const count = (row: JsonObject, key: string) => {
  const value = numberOrNull(row, key);
  return value === null ? null : formatNumber(value);
};
const joined = (row: JsonObject, key: string) => {
  const items = listOf(row, key).map(cellText).filter((each): each is string => each !== null);
  return items.length === 0 ? null : items.join(", ");
};

const sessions: Content = (report, filter) => (
  <>
    {textOrNull(report, "transactions_error") !== null && <ErrorBox message={textOf(report, "transactions_error")} />}
    {textOrNull(report, "locks_error") !== null && <ErrorBox message={textOf(report, "locks_error")} />}
    <PlainTable
      label="Sessions"
      columns={["ID / user", "Database / host", "Command / state", "Age", "Transaction", "Blocked by", "Query"]}
      rows={filterRows(rowsOf(report, "sessions"), filter).map((row) => [
        <Stacked main={<strong>{cellText(row["id"]) ?? MISSING}</strong>} sub={textOf(row, "user")} />,
        <Stacked main={textOrNull(row, "db") ?? MISSING} sub={textOf(row, "host")} />,
        <Stacked main={textOf(row, "command")} sub={textOrNull(row, "state") ?? ""} />,
        formatSeconds(numberOrNull(row, "seconds")),
        <Stacked
          main={
            <>
              {formatSeconds(numberOrNull(row, "transaction_seconds"))}
              {flag(row, "idle_in_transaction") && <Pill tone="warning">idle</Pill>}
            </>
          }
          sub={`${count(row, "rows_locked") ?? MISSING} rows locked`}
        />,
        joined(row, "blocked_by"),
        <QueryCell query={textOrNull(row, "query")} />,
      ])}
    />
  </>
);

const tables: Content = (report, filter) => (
  <>
    <PlainTable
      label="Tables"
      columns={["Table", "Engine", "Rows ≈", "Data / indexes", "Free space", "Primary key", "Auto increment"]}
      rows={filterRows(rowsOf(report, "tables"), filter).map((row) => {
        const auto = row["auto_increment"];
        const increment = auto !== null && typeof auto === "object" && !Array.isArray(auto) ? auto : null;
        return [
          <Stacked main={<span className="mono">{textOf(row, "name")}</span>} sub={textOf(row, "schema")} />,
          textOrNull(row, "engine"),
          count(row, "rows"),
          <Stacked main={formatBytes(numberOrNull(row, "data_bytes"))} sub={`${formatBytes(numberOrNull(row, "index_bytes"))} indexes`} />,
          formatBytes(numberOrNull(row, "free_bytes")),
          flag(row, "has_primary_key") ? "Yes" : <Pill tone="warning">Missing</Pill>,
          increment === null ? null : (
            <Stacked
              main={`${bigInteger(increment["next"])} / ${bigInteger(increment["max"])}`}
              sub={`${textOf(increment, "column")} · ${textOf(increment, "column_type")}`}
            />
          ),
        ];
      })}
    />
    <p className="footnote">{TABLES_FOOTNOTE}</p>
  </>
);

const indexes: Content = (report, filter) => (
  <>
    <PlainTable
      label="Indexes"
      columns={["Index", "Table", "Columns", "Kind", "Distinct values ≈", "Reads", "Covered by"]}
      rows={filterRows(rowsOf(report, "indexes"), filter).map((row) => [
        flag(row, "unique") ? <Stacked main={<span className="mono">{textOf(row, "name")}</span>} sub="unique" /> : <span className="mono">{textOf(row, "name")}</span>,
        `${textOf(row, "schema")}.${textOf(row, "table")}`,
        textsOf(row, "columns").join(", "),
        textOrNull(row, "kind"),
        count(row, "cardinality"),
        count(row, "reads"),
        textOrNull(row, "covered_by") === null ? null : <Pill tone="warning">{textOf(row, "covered_by")}</Pill>,
      ])}
    />
    <p className="footnote">{indexesFootnote(report["usage_available"] !== false)}</p>
  </>
);

const queries: Content = (report, filter) => (
  <PlainTable
    label="Queries"
    columns={["Statement", "Schema", "Calls", "Total", "Mean / max", "Rows examined", "No index", "Disk temp / errors"]}
    rows={filterRows(rowsOf(report, "statements"), filter).map((row) => [
      <QueryCell query={textOrNull(row, "query")} sample={textOrNull(row, "sample")} />,
      textOrNull(row, "schema"),
      count(row, "calls"),
      formatMilliseconds(numberOrNull(row, "total_ms")),
      <Stacked main={formatMilliseconds(numberOrNull(row, "mean_ms"))} sub={`${formatMilliseconds(numberOrNull(row, "max_ms"))} max`} />,
      count(row, "rows_examined"),
      count(row, "no_index"),
      `${count(row, "tmp_disk_tables") ?? MISSING} / ${count(row, "errors") ?? MISSING}`,
    ])}
  />
);

const locks: Content = (report, filter) => (
  <>
    {textOrNull(report, "row_error") !== null && <ErrorBox message={textOf(report, "row_error")} />}
    <Panel title="Row lock waits">
      <PlainTable
        label="Row lock waits"
        columns={["Waiting", "Blocked by", "Wait", "Table / index", "Mode", "Query"]}
        rows={filterRows(rowsOf(report, "row_waits"), filter).map((row) => [
          cellText(row["waiting_id"]),
          <Stacked main={cellText(row["blocking_id"]) ?? MISSING} sub={`${textOf(row, "blocking_user")} · ${textOf(row, "blocking_command")}`} />,
          formatSeconds(numberOrNull(row, "wait_seconds")),
          <Stacked main={textOrNull(row, "table") ?? MISSING} sub={textOrNull(row, "index") ?? MISSING} />,
          textOrNull(row, "lock_mode"),
          <QueryCell query={textOrNull(row, "waiting_query")} />,
        ])}
      />
    </Panel>
    <Panel title="Metadata lock waits">
      {flag(report, "metadata_available") ? (
        <PlainTable
          label="Metadata lock waits"
          columns={["Waiting", "Object", "Lock", "Wait", "Holders", "Query"]}
          rows={filterRows(rowsOf(report, "metadata_waits"), filter).map((row) => [
            cellText(row["waiting_id"]),
            textOrNull(row, "object"),
            textOrNull(row, "lock_type"),
            formatSeconds(numberOrNull(row, "wait_seconds")),
            joined(row, "holders"),
            <QueryCell query={textOrNull(row, "waiting_query")} />,
          ])}
        />
      ) : (
        <p className="muted">Metadata lock information is unavailable. Check performance_schema instrumentation and permissions.</p>
      )}
    </Panel>
  </>
);

const innodb: Content = (report, filter) => {
  const metrics = listOf(report, "metrics").filter((pair): pair is JsonValue[] => Array.isArray(pair));
  const status = textOrNull(report, "status_error");
  return (
    <div className="panel-pair">
      <Panel title="Counters">
        <PlainTable label="Counters" columns={["Metric", "Value"]} rows={filterRows(metrics, filter).map((pair) => [cellText(pair[0]), cellText(pair[1])])} />
      </Panel>
      <Panel title="Engine status">
        {status !== null ? <ErrorBox message={status} /> : (
          // Long and wide: focusable, so the keyboard scrolls it.
          <pre className="status-text" tabIndex={0} role="region" aria-label="InnoDB engine status">
            {textOrNull(report, "status") ?? "No status returned."}
          </pre>
        )}
      </Panel>
    </div>
  );
};

const replication: Content = (report, filter) => {
  if (report["available"] !== true) return <ErrorBox message={textOrNull(report, "error") ?? "Replication status is unavailable."} />;
  const channels = rowsOf(report, "channels");
  if (channels.length === 0) return <p className="muted">This server has no replica channels configured.</p>;
  return (
    <>
      {channels.map((channel, index) => (
        <Panel key={index} title={channelTitle(channel, index)}>
          <PlainTable
            label={channelTitle(channel, index)}
            columns={["Setting", "Value"]}
            rows={filterRows(
              Object.entries(channel).map(([name, value]) => ({ [name]: value })),
              filter,
            ).map((entry) => Object.entries(entry).flatMap(([name, value]) => [name, cellText(value)]))}
          />
        </Panel>
      ))}
    </>
  );
};

const CONTENTS: Readonly<Record<string, Content>> = { sessions, tables, indexes, queries, locks, innodb, replication };
const FAST_VIEWS = new Set(["sessions", "locks"]);

function ViewScreen({ client, connectionId, view, content }: ViewScreenProps & { view: string; content: Content }) {
  const period = useViewPeriod(FAST_VIEWS.has(view) ? 5 : 30);
  const load = useViewLoader(client, connectionId, view, {}, period);
  const [filter, setFilter] = useState("");
  return (
    <ViewFrame
      load={load}
      header={{ title: viewTitle(view), tools: <FilterBox value={filter} onChange={setFilter} placeholder="Filter this view" /> }}
    >
      {(report) => content(objectOf(report), filter)}
    </ViewFrame>
  );
}

/** A MySQL view other than the overview, rendered as plain tables under one filter. */
export function MysqlView(props: ViewScreenProps & { view: string }) {
  const content = Object.hasOwn(CONTENTS, props.view) ? CONTENTS[props.view] : undefined;
  if (content === undefined) return <ErrorBox message="This MySQL view is unavailable." />;
  return <ViewScreen {...props} content={content} />;
}
