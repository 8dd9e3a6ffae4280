import { ShieldCheck, Waypoints } from "lucide-react";
import { useId, useRef } from "react";
import { flushSync } from "react-dom";
import type { BackendClient } from "../backend/BackendClient";
import type { ConnectionConfig, HostKey, SessionInfo } from "../backend/types";
import { HostKeyPrompt } from "../editor/HostKeyPrompt";
import { connectionAddress, environmentLabels } from "../format/format";
import { focusReturn } from "../frame/focusRecovery";
import { showsSafeMode } from "../model/dashboard";
import { ErrorBox, LoadingLine } from "./ViewParts";
import { ViewRouter, type RouterClient } from "./ViewRouter";

export type ScreenClient = RouterClient & Pick<BackendClient, "trustHostKey">;

export interface ConnectionScreenProps {
  config: ConnectionConfig;
  session: SessionInfo | undefined;
  connecting: boolean;
  /** The last connect failure; "" or undefined when there is none. */
  error: string | undefined;
  hostKey: HostKey | undefined;
  view: string;
  client: ScreenClient;
  onChooseView: (view: string) => void;
  onConnect: () => void;
  onDisconnect: () => void;
  onEdit: () => void;
}

/** What the body says while a connect runs. */
export function connectingText(config: ConnectionConfig): string {
  if (config.engine === "vector" || config.engine === "sqlite") return `Opening ${connectionAddress(config)}…`;
  if (config.ssh) return `Opening an SSH tunnel through ${config.ssh.host}…`;
  return `Connecting to ${config.host}:${config.port}…`;
}

/** One connection: its header, the view tabs of its session and the active view. */
export function ConnectionScreen(props: ConnectionScreenProps) {
  const { config, session, connecting, error, hostKey, view, client } = props;
  const flavor = session?.server.flavor;
  const headingId = useId();
  const tabs = useRef<HTMLElement>(null);
  // A view's own link to another view (a finding's "Open Locks", "Sessions →")
  // takes the link away with the view: focus goes to the tab of the view it
  // opened, from where Tab goes on into that view.
  const openFromView = (next: string) => {
    flushSync(() => {
      props.onChooseView(next);
    });
    tabs.current?.querySelector<HTMLElement>('[aria-current="page"]')?.focus();
  };

  let body;
  if (connecting && session === undefined) {
    body = <LoadingLine label={connectingText(config)} />;
  } else if (hostKey !== undefined && session === undefined) {
    body = <HostKeyPrompt hostKey={hostKey} client={client} onTrusted={props.onConnect} />;
  } else if (error !== undefined && error !== "" && session === undefined) {
    body = <ErrorBox message={error} onRetry={props.onConnect} />;
  } else if (session !== undefined) {
    // A fresh screen for every connection and view: filters, sorts and open rows start over.
    body = (
      <ViewRouter
        key={`${config.id}\n${view}`}
        config={config}
        session={session}
        view={view}
        client={client}
        onChooseView={openFromView}
      />
    );
  }

  return (
    // Connect disables itself while it connects, and gives way to Disconnect: focus goes to the heading.
    <section className="connection-screen" {...focusReturn(headingId)}>
      <header className="screen-header" data-connection-id={config.id}>
        <div className="connection-title">
          <span className={`env-pill env-${config.environment}`}>{environmentLabels[config.environment]}</span>
          <h1 id={headingId} tabIndex={-1}>
            {config.name}
          </h1>
          <div className="connection-badges">
            {session !== undefined && <span className="note">{`${session.server.flavor} ${session.server.version}`}</span>}
            {config.ssh && (
              <span
                className="badge"
                title={`Through an SSH tunnel to ${config.ssh.host}; the database is ${config.host}:${config.port} from there`}
              >
                <Waypoints aria-hidden="true" size={12} />
                {` via ${config.ssh.host}`}
              </span>
            )}
            {showsSafeMode(config) && (
              <span className="badge safe-mode" title="Production Safe Mode: read-only">
                <ShieldCheck aria-hidden="true" size={12} />
                {" Safe Mode"}
              </span>
            )}
          </div>
        </div>
        <div className="button-row">
          <button type="button" onClick={props.onEdit}>
            Edit
          </button>
          {session !== undefined ? (
            <button type="button" onClick={props.onDisconnect}>
              Disconnect
            </button>
          ) : (
            <button type="button" disabled={connecting} onClick={props.onConnect}>
              {connecting ? "Connecting…" : "Connect"}
            </button>
          )}
        </div>
      </header>
      {session !== undefined && (
        <nav ref={tabs} className="view-tabs" aria-label={`${flavor ?? ""} views`}>
          {session.views.map((each) => (
            <button
              key={each.id}
              type="button"
              className="view-tab"
              aria-current={each.id === view ? "page" : undefined}
              onClick={() => {
                props.onChooseView(each.id);
              }}
            >
              {each.title}
            </button>
          ))}
        </nav>
      )}
      {body}
    </section>
  );
}
