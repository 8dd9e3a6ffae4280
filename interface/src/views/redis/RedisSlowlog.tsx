import { useState } from "react";
import { BarList } from "../../charts/BarList";
import { EventChart } from "../../charts/EventChart";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { CopyButton, FilterBox, Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatNumber, formatSeconds } from "../../format/format";
import {
  SLOW_ENTRY_US,
  argumentsText,
  eventLabel,
  microseconds,
  passesSlowFilter,
  readSlowlog,
  slowest,
  slowlogEmptyText,
  thresholdText,
} from "./redisModel";

const COLUMNS = ["When", "Duration", "Command", "Client"];

function localTime(timestamp: number | null): string {
  return timestamp === null ? MISSING : new Date(timestamp * 1000).toLocaleString();
}

function SlowlogContent({ report, loadedAt }: { report: ReturnType<typeof readSlowlog>; loadedAt: number }) {
  const [filter, setFilter] = useState("");
  const { entries, threshold_us: threshold } = report;
  const worst = slowest(entries);
  const latest = entries[0];
  const shown = entries.filter((entry) => passesSlowFilter(entry, filter));
  // Ages are as of the load, so the chart is drawn as of then too.
  const now = loadedAt / 1000;
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Logged"
          value={formatNumber(report.length ?? entries.length)}
          unit={report.max_length === null ? undefined : ` / ${formatNumber(report.max_length)}`}
          sub="oldest entries drop off at the limit"
        />
        <KpiCard
          label="Threshold"
          value={thresholdText(threshold)}
          tone={threshold !== null && threshold < 0 ? "warning" : undefined}
          sub={threshold === null ? "CONFIG is not available" : threshold < 0 ? "slow log is turned off" : "slower commands are logged"}
        />
        <KpiCard
          label="Slowest"
          value={worst === undefined ? MISSING : microseconds(worst.duration_us)}
          tone={worst !== undefined && worst.duration_us >= SLOW_ENTRY_US ? "warning" : undefined}
          sub={worst === undefined ? "nothing logged" : `${worst.command}, ${formatSeconds(worst.age_seconds)} ago`}
        />
        <KpiCard
          label="Latest"
          value={latest === undefined ? MISSING : formatSeconds(latest.age_seconds)}
          unit={latest === undefined ? undefined : " ago"}
          sub={latest === undefined ? "nothing logged" : `${latest.command} took ${microseconds(latest.duration_us)}`}
        />
      </KpiRow>
      <Panel title="When slow commands ran" note="height is duration · dashed line is the threshold">
        <EventChart
          events={entries.map((entry) => ({ id: entry.id, time: now - entry.age_seconds, value: entry.duration_us, label: eventLabel(entry) }))}
          format={microseconds}
          now={now}
          {...(threshold !== null && threshold > 0 ? { threshold } : {})}
        />
      </Panel>
      {report.commands.length > 0 && (
        <Panel title="Time by command" note="total over the logged entries">
          <BarList
            format={microseconds}
            items={report.commands.slice(0, 8).map((command, index) => ({
              key: command.command,
              label: <span className="mono">{`${command.command} × ${formatNumber(command.count)}`}</span>,
              value: command.total_us,
              accent: index === 0,
              hint: `slowest ${microseconds(command.max_us)} · average ${microseconds(command.total_us / Math.max(1, command.count))}`,
            }))}
          />
        </Panel>
      )}
      <div className="sub-heading">
        <h3>Entries</h3>
        <FilterBox value={filter} onChange={setFilter} placeholder="Filter by command, argument, client…" />
      </div>
      <DataTable
        label="Entries"
        columns={COLUMNS}
        rows={shown}
        rowKey={(entry) => entry.id}
        rowName={(entry) => `entry ${entry.id}, ${entry.command}`}
        empty={entries.length === 0 ? slowlogEmptyText(threshold) : "No entries match."}
        rowClass={(entry) => (entry.duration_us >= SLOW_ENTRY_US ? "blocker" : undefined)}
        cells={(entry) => (
          <>
            <td>
              <div>{`${formatSeconds(entry.age_seconds)} ago`}</div>
              <div className="cell-sub">{localTime(entry.timestamp)}</div>
            </td>
            <td className={entry.duration_us >= SLOW_ENTRY_US ? "number warning-text" : "number"}>{microseconds(entry.duration_us)}</td>
            <td className="mono wrap-anywhere">
              <strong>{entry.command}</strong> {argumentsText(entry)}
            </td>
            <td>
              <div className="mono">{entry.client_name || entry.client_addr || MISSING}</div>
              {entry.client_name !== "" && entry.client_addr !== "" && <div className="cell-sub mono">{entry.client_addr}</div>}
            </td>
          </>
        )}
        detail={(entry) => (
          <div className="row-detail">
            <CopyButton text={entry.args.join(" ")} label="Copy command" />
            <pre>{entry.args.join(" ")}</pre>
            <p className="note">{`Entry ${entry.id} · arguments as logged; the server shortens long ones`}</p>
          </div>
        )}
      />
      <p className="footnote">{`The newest ${formatNumber(entries.length)} entries from SLOWLOG GET · time spent executing, not waiting on the network`}</p>
    </>
  );
}

/** The slow log: when slow commands ran, the time by command and the entries. */
export function RedisSlowlog({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const load = useViewLoader(client, connectionId, "slowlog", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Slow log" }}>
      {(report) => <SlowlogContent report={readSlowlog(report)} loadedAt={load.updatedAt ?? 0} />}
    </ViewFrame>
  );
}
