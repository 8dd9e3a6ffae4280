import { CornerDownRight } from "lucide-react";
import { useState } from "react";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { FilterBox, Panel, Pill, Segmented, Toggle, ViewFrame } from "../../connection/ViewParts";
import { refreshNote, useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, collapseWhitespace, formatNumber, formatSeconds } from "../../format/format";
import {
  lockKey,
  lockPasses,
  readLocks,
  stuckProcesses,
  stuckText,
  type LockFilter,
  type LockNode,
  type LockRow,
  type LocksReport,
} from "./postgresModel";

const FILTERS: readonly { value: LockFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "waiting", label: "Waiting" },
  { value: "relations", label: "Tables and indexes" },
];

const COLUMNS = ["PID", "Application", "Mode", "Object", "Status", "Waiting", "Transaction"];

function LockTreeNode({ node, root }: { node: LockNode; root: boolean }) {
  return (
    <li className="lock-node">
      <div className="lock-node-line">
        {root ? <Pill tone="warning">blocking</Pill> : <CornerDownRight aria-label="waits for the session above" size={14} />}
        <span className="mono">{node.pid}</span>
        <span>{node.application === "" ? MISSING : node.application}</span>
        <span className="note">{node.state ?? MISSING}</span>
        <span className="note">
          {node.waiting_for !== null
            ? `waits ${formatSeconds(node.wait_seconds)} for ${node.waiting_for}`
            : `transaction open ${formatSeconds(node.transaction_seconds)}`}
        </span>
      </div>
      {node.query !== null && node.query !== "" && <div className="lock-node-query mono">{collapseWhitespace(node.query)}</div>}
      {node.waiters.length > 0 && (
        <ul className="lock-tree">
          {node.waiters.map((waiter) => (
            <LockTreeNode key={waiter.pid} node={waiter} root={false} />
          ))}
        </ul>
      )}
    </li>
  );
}

/** Who waits for whom: each root holds a lock that the nested sessions wait for. */
export function LockTree({ tree }: { tree: readonly LockNode[] }) {
  if (tree.length === 0) return <p className="note">No session is waiting on a lock.</p>;
  return (
    <ul className="lock-tree root" aria-label="Wait chains">
      {tree.map((node) => (
        <LockTreeNode key={node.pid} node={node} root />
      ))}
    </ul>
  );
}

/** A lock's cells: holder, mode, object, status and times. */
function LockCells({ lock }: { lock: LockRow }) {
  const who = [lock.user, lock.state].filter((part): part is string => part !== null && part !== "");
  return (
    <>
      <td className="mono">{lock.pid ?? "prepared"}</td>
      <td>
        <div>{lock.application === "" ? MISSING : lock.application}</div>
        <div className="cell-sub">{who.join(" · ")}</div>
      </td>
      <td className="mono">{lock.mode}</td>
      <td>
        <div className="mono">{lock.target}</div>
        <div className="cell-sub">{lock.lock_type}</div>
      </td>
      <td>{lock.granted ? <Pill>held</Pill> : <Pill tone="critical">waiting</Pill>}</td>
      <td className="number">{lock.granted ? MISSING : formatSeconds(lock.wait_seconds)}</td>
      <td className="number">{formatSeconds(lock.transaction_seconds)}</td>
    </>
  );
}

function LocksContent({ report, period }: { report: LocksReport; period: number | null }) {
  const [kind, setKind] = useState<LockFilter>("all");
  const [filter, setFilter] = useState("");
  const { summary, tree, locks } = report;
  const stuck = stuckProcesses(tree);
  const shown = locks.filter((lock) => lockPasses(lock, kind, filter));

  return (
    <>
      <KpiRow>
        <KpiCard
          label="Waiting"
          value={formatNumber(summary.waiting)}
          tone={summary.waiting > 0 ? "critical" : undefined}
          sub={summary.waiting > 0 ? "locks not granted yet" : "nothing waits"}
        />
        <KpiCard
          label="Wait chains"
          value={formatNumber(tree.length)}
          tone={tree.length > 0 ? "warning" : undefined}
          sub={stuckText(stuck)}
        />
        <KpiCard
          label="Exclusive table locks"
          value={formatNumber(summary.access_exclusive)}
          tone={summary.access_exclusive > 0 ? "warning" : undefined}
          sub="block every read of the table"
        />
        <KpiCard
          label="Locks held"
          value={formatNumber(summary.total)}
          sub={summary.hidden > 0 ? `${formatNumber(summary.hidden)} transaction ID locks hidden` : "including transaction IDs"}
        />
      </KpiRow>
      <Panel title="Wait chains " count={tree.length}>
        <LockTree tree={tree} />
      </Panel>
      <DataTable
        columns={COLUMNS}
        rows={shown}
        label="Locks"
        rowKey={lockKey}
        rowName={(lock) => `${lock.mode} on ${lock.target}${lock.pid === null ? "" : ` by process ${lock.pid}`}`}
        empty="No locks match."
        rowClass={(lock) => (lock.granted ? undefined : "blocked")}
        detail={(lock) => <pre className="sql-text">{lock.query ?? "(no query)"}</pre>}
        toolbar={
          <>
            <h3>All locks</h3>
            <Segmented label="Show" choices={FILTERS} value={kind} onChange={setKind} />
            <FilterBox value={filter} onChange={setFilter} placeholder="Filter by table, mode, application…" />
          </>
        }
        footnote={`${formatNumber(shown.length)} of ${formatNumber(locks.length)} locks${refreshNote(period)} · click a row for the query`}
        cells={(lock) => <LockCells lock={lock} />}
      />
    </>
  );
}

/** Locks held and awaited, with the wait chains as a tree. */
export function PostgresLocks({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod();
  const [all, setAll] = useState(false);
  const load = useViewLoader(client, connectionId, "locks", { all }, period);
  return (
    <ViewFrame load={load} header={{ title: "Locks", tools: <Toggle label=" Transaction ID locks" checked={all} onChange={setAll} /> }}>
      {(report) => <LocksContent report={readLocks(report)} period={period} />}
    </ViewFrame>
  );
}
