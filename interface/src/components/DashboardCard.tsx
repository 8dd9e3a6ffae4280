import { ShieldCheck } from "lucide-react";
import { useId } from "react";
import type { BackendClient } from "../backend/BackendClient";
import type { ConnectionConfig, SessionInfo } from "../backend/types";
import { connectionAddress, environmentLabels } from "../format/format";
import { focusReturn } from "../frame/focusRecovery";
import { useSeries } from "../dashboard/useSeries";
import {
  DIAGNOSTIC_ENGINES,
  THROUGHPUT,
  keyFigures,
  severityCounts,
  showsSafeMode,
  type OverviewEntry,
} from "../model/dashboard";
import { lastValue, metricValues } from "../model/series";
import type { ConnectionStatus } from "../model/status";
import { EngineIcon } from "./EngineIcon";
import { Sparkline } from "./Sparkline";

export interface DashboardCardProps {
  config: ConnectionConfig;
  session: SessionInfo | undefined;
  storedFlavor: string | undefined;
  status: ConnectionStatus | undefined;
  connectError: string | undefined;
  overview: OverviewEntry | undefined;
  client: Pick<BackendClient, "loadSeries">;
  /** The series poll period: the refresh interval, or null for manual refresh. */
  periodMilliseconds: number | null;
  onOpen: (id: string) => void;
  onConnect: (id: string) => void;
}

function Throughput({ config, client, periodMilliseconds }: Pick<DashboardCardProps, "config" | "client" | "periodMilliseconds">) {
  const series = useSeries(client, config.id, periodMilliseconds);
  const throughput = THROUGHPUT[config.engine];
  const values = metricValues(series, throughput.metric);
  const { value, unit } = throughput.show(lastValue(values));
  return (
    <div className="throughput">
      <div className="big-value medium">
        {value}
        {unit !== undefined && <span className="unit">{unit}</span>}
      </div>
      <div className="figure-line">{throughput.line}</div>
      <Sparkline values={values.slice(-120)} height={36} colour="var(--accent)" />
    </div>
  );
}

/** One saved connection on the dashboard: its server, throughput, key figures and findings. */
export function DashboardCard(props: DashboardCardProps) {
  const { config, session, status, overview } = props;
  const connected = session !== undefined;
  const counts = severityCounts(overview?.overview);
  const flavor = session?.server.flavor ?? props.storedFlavor;
  const serverLine =
    (session === undefined ? connectionAddress(config) : `${session.server.flavor} ${session.server.version}`) +
    (config.ssh ? ` · via ${config.ssh.host}` : "");
  const critical = connected && counts[0]?.[0] === "critical";
  const notConnectedText = props.connectError || overview?.error || "Not connected";
  const titleId = useId();
  const openId = useId();

  const open = () => {
    props.onOpen(config.id);
  };

  return (
    // The card is no button itself: it holds the Connect button. Its name is the button
    // "Open {name}"; a click anywhere else on the card opens it as well. When Connect gives way
    // to the card's figures, focus goes to that button.
    <article
      {...focusReturn(openId)}
      className={`dashboard-card env-${config.environment}${critical ? " critical" : ""}`}
      aria-labelledby={titleId}
      data-connection-id={config.id}
      onClick={open}
    >
      <header className="card-header">
        <EngineIcon engine={config.engine} flavor={flavor} />
        <div className="card-title">
          {/* Its click reaches the card, which opens. */}
          <button id={openId} type="button" className="card-open" aria-label={`Open ${config.name}`}>
            <strong id={titleId}>{config.name}</strong>
          </button>
          <span className="card-line">{serverLine}</span>
        </div>
        <span className={`env-pill env-${config.environment}`}>{environmentLabels[config.environment]}</span>
      </header>
      <div className="card-body">
        {connected ? (
          overview?.overview === undefined ? (
            <p className="note">Loading…</p>
          ) : (
            <>
              <Throughput config={config} client={props.client} periodMilliseconds={props.periodMilliseconds} />
              <dl className="key-figures">
                {keyFigures(config.engine, overview.overview).map((figure) => (
                  <div key={figure.label} className={figure.tone ?? undefined}>
                    <dt>{figure.label}</dt>
                    <dd>
                      {figure.value}
                      {figure.unit !== undefined && <span className="unit">{figure.unit}</span>}
                    </dd>
                  </div>
                ))}
              </dl>
            </>
          )
        ) : (
          <div className="card-idle">
            {status === "connecting" ? (
              <p className="note">Connecting…</p>
            ) : (
              <>
                <p className={notConnectedText === "Not connected" ? "note" : "card-error"} title={notConnectedText}>
                  {notConnectedText}
                </p>
                <button
                  type="button"
                  className="small"
                  onClick={(event) => {
                    event.stopPropagation();
                    props.onConnect(config.id);
                  }}
                >
                  Connect
                </button>
              </>
            )}
          </div>
        )}
      </div>
      {connected && (
        <footer className="card-footer">
          {overview?.overview !== undefined &&
            (counts.length > 0 ? (
              counts.map(([severity, count]) => (
                <span key={severity} className={`badge ${severity}`}>
                  {count} {severity}
                </span>
              ))
            ) : (
              <span className="badge good">
                {DIAGNOSTIC_ENGINES.has(config.engine) ? "Read-only diagnostics" : "No findings"}
              </span>
            ))}
          {showsSafeMode(config) && (
            <span className="badge safe-mode" title="Production Safe Mode: read-only">
              <ShieldCheck aria-hidden="true" size={12} /> Safe Mode
            </span>
          )}
        </footer>
      )}
    </article>
  );
}
