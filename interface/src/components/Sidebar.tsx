import { Command, FolderCog, Plus, Search, Settings } from "lucide-react";
import { Suspense, useState, type ReactNode } from "react";
import type { BackendClient } from "../backend/BackendClient";
import type { ConnectionConfig } from "../backend/types";
import { connectionAddress, environmentLabels } from "../format/format";
import { lazyComponent } from "../frame/lazyComponent";
import type { Screen } from "../frame/paletteCommands";
import type { FlavorMap } from "../model/flavors";
import { connectionSections, readGroupBy, type GroupBy } from "../model/grouping";
import type { ConnectionStatus } from "../model/status";
import { StorageKey, readStoredText, writeStoredText } from "../state/localState";
import { EngineIcon } from "./EngineIcon";
import { ProductMark } from "./ProductMark";
import { Wordmark } from "./Wordmark";

// Fetched the first time the groups are managed.
const GroupsDialog = lazyComponent(() => import("./GroupsDialog").then((module) => module.GroupsDialog));

export interface SidebarProps {
  connections: readonly ConnectionConfig[];
  flavors: FlavorMap;
  screen: Screen;
  selected: string | null;
  statuses: Readonly<Record<string, ConnectionStatus | undefined>>;
  client: Pick<BackendClient, "organizeConnections">;
  storage: Storage;
  onSelect: (id: string) => void;
  onNewConnection: () => void;
  onShow: (screen: "dashboard" | "settings") => void;
  onOpenPalette: () => void;
  /** The groups were stored: the frame reloads its list. */
  onOrganized: () => void;
  /** The update and What's new notices, above the settings link. */
  notices?: ReactNode;
}

function ConnectionEntry({
  config,
  flavor,
  status,
  current,
  groupBy,
  onSelect,
}: {
  config: ConnectionConfig;
  flavor: string | undefined;
  status: ConnectionStatus | undefined;
  current: boolean;
  groupBy: GroupBy;
  onSelect: (id: string) => void;
}) {
  return (
    <button
      type="button"
      className="connection-entry"
      data-connection-id={config.id}
      aria-current={current ? "page" : undefined}
      onClick={() => {
        onSelect(config.id);
      }}
    >
      <EngineIcon engine={config.engine} flavor={flavor} small />
      <span className="connection-entry-text">
        <strong>{config.name}</strong>
        <span className="connection-entry-line">
          {groupBy === "group" && (
            <span className={`env-pill env-${config.environment}`}>{environmentLabels[config.environment]}</span>
          )}
          <span className="connection-entry-address">
            {config.ssh ? `via ${config.ssh.host}` : connectionAddress(config)}
          </span>
        </span>
      </span>
      {/* Part of the entry's name: the dot's colour and tooltip alone tell a screen reader nothing. */}
      <span className={`status-dot ${status ?? "idle"}`} role="img" aria-label={status ?? "not connected"} title={status ?? "not connected"} />
    </button>
  );
}

/** The fixed left column: search, pages, the connections in sections, settings. */
export function Sidebar(props: SidebarProps) {
  const { connections, screen, selected, storage } = props;
  const [groupBy, setGroupBy] = useState<GroupBy>(() => readGroupBy(readStoredText(storage, StorageKey.groupBy)));
  const [managing, setManaging] = useState(false);
  const sections = connectionSections(connections, groupBy);

  return (
    <aside className="sidebar">
      <header className="sidebar-header">
        <Wordmark />
      </header>
      <button type="button" className="sidebar-search" aria-keyshortcuts="Control+K Meta+K" onClick={props.onOpenPalette}>
        <Search aria-hidden="true" size={14} />
        <span>Search</span>
        {/* None of the bundled fonts has ⌘: as text, the first screen would wait on a search of
            the system's fonts for it, which also holds half a megabyte of their data. */}
        <kbd>
          <Command aria-hidden="true" size={10} strokeWidth={2.5} />K
        </kbd>
      </button>
      <nav aria-label="Pages" className="sidebar-pages">
        <button
          type="button"
          className="sidebar-link"
          aria-current={screen === "dashboard" ? "page" : undefined}
          onClick={() => {
            props.onShow("dashboard");
          }}
        >
          <ProductMark />
          <span>Dashboard</span>
        </button>
      </nav>
      <div className="sidebar-heading">
        <h2>Connections</h2>
        <button
          type="button"
          className="icon-button"
          aria-label="New connection"
          title="New connection (⌘N)"
          onClick={props.onNewConnection}
        >
          <Plus aria-hidden="true" size={14} />
        </button>
      </div>
      <div className="sidebar-grouping">
        <select
          aria-label="Group connections by"
          value={groupBy}
          onChange={(event) => {
            const next = readGroupBy(event.target.value);
            setGroupBy(next);
            writeStoredText(storage, StorageKey.groupBy, next);
          }}
        >
          <option value="environment">By environment</option>
          <option value="group">By group</option>
        </select>
        <button
          type="button"
          className="icon-button"
          aria-label="Manage groups"
          title="Manage groups"
          onClick={() => {
            setManaging(true);
          }}
        >
          <FolderCog aria-hidden="true" size={14} />
        </button>
      </div>
      <nav aria-label="Connections" className="sidebar-connections">
        {sections.length === 0 ? (
          <p className="note">No connections yet.</p>
        ) : (
          sections.map((section) => (
            <section key={section.key} className="sidebar-section">
              <h3>
                {section.environment !== undefined && <span className={`env-dot env-${section.environment}`} />}
                {section.title}
              </h3>
              {section.connections.map((config) => (
                <ConnectionEntry
                  key={config.id}
                  config={config}
                  flavor={props.flavors[config.id]}
                  status={props.statuses[config.id]}
                  current={screen === "connection" && selected === config.id}
                  groupBy={groupBy}
                  onSelect={props.onSelect}
                />
              ))}
            </section>
          ))
        )}
      </nav>
      {props.notices}
      <footer className="sidebar-footer">
        <button
          type="button"
          className="sidebar-link"
          aria-current={screen === "settings" ? "page" : undefined}
          onClick={() => {
            props.onShow("settings");
          }}
        >
          <Settings aria-hidden="true" size={16} />
          <span>Settings</span>
        </button>
      </footer>
      {managing && (
        <Suspense fallback={null}>
          <GroupsDialog
            connections={connections}
            client={props.client}
            onOrganized={props.onOrganized}
            onClose={() => {
              setManaging(false);
            }}
          />
        </Suspense>
      )}
    </aside>
  );
}
