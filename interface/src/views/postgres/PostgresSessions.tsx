import { useState } from "react";
import type { Series } from "../../backend/types";
import { formatWhole, sumValues } from "../../charts/geometry";
import { TimeChart } from "../../charts/TimeChart";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { FilterBox, Panel, Pill, Segmented, Toggle, ViewFrame } from "../../connection/ViewParts";
import { refreshNote, useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatNumber, formatSeconds } from "../../format/format";
import { metricValues } from "../../model/series";
import { CONNECTION_STATES, metricChart } from "./postgresCharts";
import {
  readSessions,
  sessionCounts,
  sessionPasses,
  sessionRowClass,
  stateClass,
  type PgSession,
  type SessionFilter,
} from "./postgresModel";

const FILTERS: readonly { value: SessionFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "active", label: "Active" },
  { value: "idle", label: "Idle in transaction" },
  { value: "chains", label: "Lock chains" },
];

const COLUMNS = ["PID", "Application", "State", "Waiting on", "Transaction", "Query", "Locks", "Query text"];

const last120 = (series: Series | undefined, key: string) => metricValues(series, key).slice(-120);

function SessionDetail({ session }: { session: PgSession }) {
  return (
    <div className="row-detail">
      <pre className="sql-text">{session.query ?? "(no query)"}</pre>
      <p className="note">
        {`Connected ${formatSeconds(session.connected_seconds)} ago · state for ${formatSeconds(session.state_seconds)} · ${session.backend_type}`}
        {session.database !== null && session.database !== "" ? ` · ${session.database}` : ""}
      </p>
    </div>
  );
}

/** A session's cells: who, state, waits, times, lock pills and the query on one line. */
function SessionCells({ session }: { session: PgSession }) {
  const who = [session.user, session.client].filter((part): part is string => part !== null && part !== "");
  return (
    <>
      <td className="mono">{session.pid}</td>
      <td>
        <div>{session.application === "" ? MISSING : session.application}</div>
        <div className="cell-sub">{who.length > 0 ? who.join(" · ") : session.backend_type}</div>
      </td>
      <td>
        <Pill className={stateClass(session.state)}>{session.state ?? MISSING}</Pill>
      </td>
      <td>
        {session.wait_event_type === null ? (
          MISSING
        ) : (
          <>
            <div>{session.wait_event_type}</div>
            <div className="cell-sub">{session.wait_event}</div>
          </>
        )}
      </td>
      <td className="number">{formatSeconds(session.transaction_seconds)}</td>
      <td className="number">{session.state === "active" ? formatSeconds(session.query_seconds) : MISSING}</td>
      <td>
        {session.blocked_by.length === 0 && session.blocking.length === 0 ? (
          MISSING
        ) : (
          <div className="pill-list">
            {session.blocked_by.length > 0 && <Pill tone="critical">{`blocked by ${session.blocked_by.join(", ")}`}</Pill>}
            {session.blocking.length > 0 && <Pill tone="warning">{`blocking ${session.blocking.join(", ")}`}</Pill>}
          </div>
        )}
      </td>
      <td>
        <div className="query-cell mono">{session.query ?? ""}</div>
      </td>
    </>
  );
}

interface SessionsContentProps {
  rows: PgSession[];
  series: Series | undefined;
  period: number | null;
  all: boolean;
  onAll: (all: boolean) => void;
  kind: SessionFilter;
  onKind: (kind: SessionFilter) => void;
  filter: string;
  onFilter: (filter: string) => void;
}

function SessionsContent({ rows, series, period, all, onAll, kind, onKind, filter, onFilter }: SessionsContentProps) {
  const counts = sessionCounts(rows);
  const shown = rows.filter((session) => sessionPasses(session, kind, filter));
  const chart = metricChart(series, CONNECTION_STATES, 180);

  return (
    <>
      <KpiRow>
        <KpiCard
          label="Client sessions"
          value={formatNumber(counts.clients)}
          sub={`${counts.background === 0 ? "no" : formatNumber(counts.background)} background processes shown`}
          sparkline={{
            values: sumValues([
              last120(series, "connections.idle"),
              last120(series, "connections.active"),
              last120(series, "connections.idle_in_transaction"),
            ]),
          }}
        />
        <KpiCard
          label="Active"
          value={formatNumber(counts.active)}
          sub="running a query now"
          sparkline={{ values: last120(series, "connections.active"), colour: "var(--accent)" }}
        />
        <KpiCard
          label="Idle in transaction"
          value={formatNumber(counts.idleInTransaction)}
          tone={counts.oldestIdleSeconds > 60 ? "warning" : undefined}
          sub={
            counts.idleInTransaction > 0
              ? `the oldest for ${formatSeconds(counts.oldestIdleSeconds)}`
              : "none holding a transaction open"
          }
          sparkline={{ values: last120(series, "connections.idle_in_transaction"), colour: "var(--warning)" }}
        />
        <KpiCard
          label="Blocked"
          value={formatNumber(counts.blocked)}
          tone={counts.blocked > 0 ? "critical" : undefined}
          sub="waiting for another session's lock"
          sparkline={{
            values: last120(series, "connections.waiting"),
            colour: counts.blocked > 0 ? "var(--critical)" : undefined,
          }}
        />
      </KpiRow>
      <Panel title="Sessions by state" note="last 15 minutes">
        <TimeChart times={chart.times} series={chart.series} kind="stacked" height={140} format={formatWhole} />
      </Panel>
      <DataTable
        columns={COLUMNS}
        rows={shown}
        label="Sessions"
        rowKey={(session) => String(session.pid)}
        rowName={(session) => `process ${session.pid}${session.application === "" ? "" : `, ${session.application}`}`}
        empty="No sessions match."
        rowClass={sessionRowClass}
        detail={(session) => <SessionDetail session={session} />}
        toolbar={
          <>
            <Segmented label="Show" choices={FILTERS} value={kind} onChange={onKind} />
            <Toggle label=" Background processes" checked={all} onChange={onAll} />
            <FilterBox value={filter} onChange={onFilter} placeholder="Filter by application, user, query, PID…" />
          </>
        }
        footnote={`${formatNumber(shown.length)} of ${formatNumber(rows.length)} sessions${refreshNote(period)} · click a row for the full query`}
        cells={(session) => <SessionCells session={session} />}
      />
    </>
  );
}

/** Every session of the server with who blocks whom, and the sessions chart. */
export function PostgresSessions({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod();
  // Kept here, so that the toggle's reload does not reset the filters.
  const [all, setAll] = useState(false);
  const [kind, setKind] = useState<SessionFilter>("all");
  const [filter, setFilter] = useState("");
  const load = useViewLoader(client, connectionId, "sessions", { all }, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load} header={{ title: "Sessions" }}>
      {(report) => (
        <SessionsContent
          rows={readSessions(report)}
          series={series}
          period={period}
          all={all}
          onAll={setAll}
          kind={kind}
          onKind={setKind}
          filter={filter}
          onFilter={setFilter}
        />
      )}
    </ViewFrame>
  );
}
