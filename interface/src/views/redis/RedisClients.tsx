import { useState } from "react";
import { BarList } from "../../charts/BarList";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { FilterBox, Panel, Pill, Segmented, ViewFrame } from "../../connection/ViewParts";
import { refreshNote, useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { useSeries } from "../../dashboard/useSeries";
import { MISSING, formatBytes, formatNumber, formatSeconds } from "../../format/format";
import { metricValues } from "../../model/series";
import type { Series } from "../../backend/types";
import { splitUnit } from "../viewFormat";
import {
  KIND_TONES,
  OUTPUT_BUFFER_WARNING,
  clientGroups,
  clientsLeftOutText,
  isIdle,
  passesClientFilter,
  readClients,
  type Client,
  type ClientFilter,
} from "./redisModel";

const FILTERS: readonly { value: ClientFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "idle", label: "Idle over an hour" },
  { value: "blocked", label: "Blocked" },
  { value: "pubsub", label: "Pub/sub" },
  { value: "replication", label: "Replication" },
];

const COLUMNS = ["ID", "Client", "Kind", "Last command", "DB", "Connected", "Idle", "Memory"];

function KindCell({ client }: { client: Client }) {
  const tone = Object.hasOwn(KIND_TONES, client.kind) ? KIND_TONES[client.kind] : undefined;
  return (
    <td>
      <span className="pill-list">
        {client.kind === "normal" || tone === undefined ? <span className="muted">{client.kind}</span> : <Pill tone={tone}>{client.kind}</Pill>}
        {client.in_transaction && <Pill tone="warning">MULTI</Pill>}
      </span>
    </td>
  );
}

function ClientCell({ client }: { client: Client }) {
  const named = client.name !== "";
  const under = [named ? client.addr : "", client.library, client.user].filter((part) => part !== "").join(" · ");
  return (
    <td>
      <div className="clamp-lines">
        <strong className="mono">{named ? client.name : client.addr}</strong>
        {client.is_self && <Pill tone="info">this app</Pill>}
      </div>
      <div className="cell-sub">{under === "" ? MISSING : under}</div>
    </td>
  );
}

function ClientsContent({ report, series, period }: { report: ReturnType<typeof readClients>; series: Series | undefined; period: number | null }) {
  const [kind, setKind] = useState<ClientFilter>("all");
  const [filter, setFilter] = useState("");
  const { clients, connected, max_clients: maxClients, blocked, truncated } = report;
  const idle = clients.filter(isIdle).length;
  const pubsub = clients.filter((client) => client.kind === "pubsub");
  const memory = splitUnit(formatBytes(clients.reduce((sum, client) => sum + client.memory_bytes, 0)));
  const largestBuffer = Math.max(0, ...clients.map((client) => client.output_buffer_bytes));
  const shown = clients.filter((client) => passesClientFilter(client, kind, filter));
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Connected"
          value={formatNumber(connected)}
          unit={maxClients === null ? undefined : ` / ${formatNumber(maxClients)}`}
          tone={maxClients !== null && maxClients > 0 && connected / maxClients >= 0.8 ? "warning" : undefined}
          sub={`${formatNumber(idle)} idle for over an hour`}
          sparkline={{ values: metricValues(series, "clients.connected").slice(-120) }}
        />
        <KpiCard
          label="Blocked"
          value={formatNumber(blocked)}
          sub="in BLPOP, XREAD BLOCK and similar"
          sparkline={{ values: metricValues(series, "clients.blocked").slice(-120) }}
        />
        <KpiCard
          label="Pub/sub"
          value={formatNumber(pubsub.length)}
          sub={`${formatNumber(pubsub.reduce((sum, client) => sum + client.subscriptions, 0))} subscriptions`}
        />
        <KpiCard
          label="Client memory"
          value={memory.value}
          unit={memory.unit}
          tone={largestBuffer > OUTPUT_BUFFER_WARNING ? "warning" : undefined}
          sub={largestBuffer > 0 ? `largest output buffer ${formatBytes(largestBuffer)}` : "buffers are empty"}
        />
      </KpiRow>
      <Panel title="Connections by client" note="grouped by name, library or address">
        <BarList
          format={(value) => formatNumber(value)}
          items={clientGroups(clients).map((group, index) => ({
            key: group.group,
            label: <span className="mono">{group.group}</span>,
            value: group.clients,
            accent: index === 0,
          }))}
        />
      </Panel>
      <div className="view-toolbar">
        <Segmented label="Show" choices={FILTERS} value={kind} onChange={setKind} />
        <FilterBox value={filter} onChange={setFilter} placeholder="Filter by name, address, command…" />
      </div>
      <DataTable
        columns={COLUMNS}
        rows={shown}
        label="Clients"
        rowKey={(client) => client.id}
        rowName={(client) => `client ${client.id}${client.name === "" ? "" : `, ${client.name}`}`}
        empty="No clients match."
        rowClass={(client) => (client.kind === "blocked" ? "blocker" : undefined)}
        cells={(client) => (
          <>
            <td className="mono">{client.id}</td>
            <ClientCell client={client} />
            <KindCell client={client} />
            <td className="mono">{client.command ?? MISSING}</td>
            <td className="number">{client.db === null ? MISSING : String(client.db)}</td>
            <td>{formatSeconds(client.age_seconds)}</td>
            <td className={isIdle(client) ? "warning-text" : undefined}>{formatSeconds(client.idle_seconds)}</td>
            <td className={client.output_buffer_bytes > OUTPUT_BUFFER_WARNING ? "number warning-text" : "number"}>{formatBytes(client.memory_bytes)}</td>
          </>
        )}
        detail={(client) => (
          <FactsRow
            facts={[
              { label: "Address", value: client.addr, mono: true },
              { label: "Flags", value: client.flags === "" ? MISSING : client.flags, mono: true },
              { label: "Commands run", value: formatNumber(client.commands) },
              { label: "Subscriptions", value: formatNumber(client.subscriptions) },
              { label: "Output buffer", value: formatBytes(client.output_buffer_bytes) },
              { label: "Query buffer", value: formatBytes(client.query_buffer_bytes) },
            ]}
          />
        )}
      />
      <p className="footnote">{`${formatNumber(shown.length)} of ${formatNumber(clients.length)} clients from CLIENT LIST${refreshNote(period)} · click a row for details`}</p>
      {truncated && <p className="warning-line">{clientsLeftOutText(clients.length)}</p>}
    </>
  );
}

/** The server's clients from CLIENT LIST, grouped and filtered. */
export function RedisClients({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "clients", {}, period);
  const series = useSeries(client, connectionId, period);
  return (
    <ViewFrame load={load} header={{ title: "Clients" }}>
      {(report) => <ClientsContent report={readClients(report)} series={series} period={period} />}
    </ViewFrame>
  );
}
