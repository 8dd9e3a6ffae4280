import { ArrowRight, Plus, RefreshCw } from "lucide-react";
import { useId } from "react";
import type { BackendClient } from "../backend/BackendClient";
import type { ConnectionConfig, SessionInfo } from "../backend/types";
import { useOverviews } from "../dashboard/useOverviews";
import { focusReturn } from "../frame/focusRecovery";
import { environmentLabels } from "../format/format";
import type { FlavorMap } from "../model/flavors";
import { dashboardFigures, headerLine, mergeFindings, sortCards } from "../model/dashboard";
import type { ConnectionStatus } from "../model/status";
import { useSettings } from "../settings/useSettings";
import { DashboardCard } from "./DashboardCard";
import { ProductMark } from "./ProductMark";

export interface DashboardProps {
  connections: readonly ConnectionConfig[];
  flavors: FlavorMap;
  sessions: Readonly<Record<string, SessionInfo>>;
  statuses: Readonly<Record<string, ConnectionStatus | undefined>>;
  errors: Readonly<Record<string, string>>;
  client: Pick<BackendClient, "loadView" | "loadSeries">;
  onOpen: (id: string, view?: string) => void;
  onConnect: (id: string) => void;
  onConnectAll: () => void;
  onNewConnection: () => void;
}

/** The home screen across all saved connections. */
export function Dashboard(props: DashboardProps) {
  const { connections, sessions, statuses } = props;
  const { settings } = useSettings();
  const connectedIds = connections.map((config) => config.id).filter((id) => sessions[id] !== undefined);
  const { overviews, loading, reload } = useOverviews(props.client, connectedIds, settings.refreshSeconds);
  const headingId = useId();

  if (connections.length === 0) {
    return (
      <section className="dashboard-empty">
        <div className="empty-illustration" aria-hidden="true">
          <ProductMark size={40} />
        </div>
        <h1>Clarity across databases.</h1>
        <p>Add a PostgreSQL, Redis, Valkey or Dragonfly connection to see its activity, performance and findings.</p>
        <button type="button" className="primary" onClick={props.onNewConnection}>
          <Plus aria-hidden="true" size={14} /> New connection
        </button>
      </section>
    );
  }

  const cards = sortCards(connections);
  const findings = mergeFindings(cards, sessions, overviews);
  const figures = dashboardFigures(connections, sessions, findings);
  const period = settings.refreshSeconds > 0 ? settings.refreshSeconds * 1000 : null;
  const idle = connections.some((config) => statuses[config.id] === undefined || statuses[config.id] === "error");

  return (
    // "Connect all" goes once every connection is connecting: focus goes to the heading then.
    <section className="dashboard" {...focusReturn(headingId)}>
      <header className="screen-header">
        <div>
          <h1 id={headingId} tabIndex={-1}>
            Dashboard
          </h1>
          <p className="note">{headerLine(connections.length, connectedIds.length)}</p>
        </div>
        <div className="button-row">
          {idle && (
            <button type="button" onClick={props.onConnectAll}>
              Connect all
            </button>
          )}
          <button type="button" className="icon-button" aria-label="Refresh" title="Refresh" onClick={reload}>
            <RefreshCw aria-hidden="true" size={16} className={loading ? "spinning" : undefined} />
          </button>
        </div>
      </header>
      <div className="figures">
        {figures.map((figure) => (
          <div key={figure.label} className={`figure ${figure.tone ?? ""}`}>
            <span className="figure-label">{figure.label}</span>
            <span className="big-value medium">
              {figure.value}
              {figure.unit !== undefined && <span className="unit">{figure.unit}</span>}
            </span>
            <span className="figure-line">{figure.line}</span>
          </div>
        ))}
      </div>
      <div className="cards">
        {cards.map((config) => (
          <DashboardCard
            key={config.id}
            config={config}
            session={sessions[config.id]}
            storedFlavor={props.flavors[config.id]}
            status={statuses[config.id]}
            connectError={props.errors[config.id]}
            overview={overviews[config.id]}
            client={props.client}
            periodMilliseconds={period}
            onOpen={props.onOpen}
            onConnect={props.onConnect}
          />
        ))}
      </div>
      <section className="panel findings-panel" aria-labelledby="findings-heading">
        <h2 id="findings-heading">
          Findings across connections <span className="count">{findings.length}</span>
        </h2>
        {connectedIds.length === 0 ? (
          <p className="note">Connect to a server to see its findings here.</p>
        ) : findings.length === 0 ? (
          <p className="note">No findings on connected servers.</p>
        ) : (
          <ul className="finding-rows">
            {findings.map(({ insight, connection }, index) => (
              <li key={`${connection.id}:${insight.rule}:${index}`}>
                <button
                  type="button"
                  className="finding-row"
                  title={insight.detail}
                  onClick={() => {
                    props.onOpen(connection.id, insight.view ?? "overview");
                  }}
                >
                  <span className={`severity-dot ${insight.severity}`} />
                  <span className="finding-title">{insight.title}</span>
                  <span className={`env-pill env-${connection.environment}`} title={environmentLabels[connection.environment]}>
                    {connection.name}
                  </span>
                  <ArrowRight aria-hidden="true" size={14} />
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </section>
  );
}
