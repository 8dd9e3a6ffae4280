import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { useHostServices } from "../backend/HostServicesContext";
import type { ConnectionConfig } from "../backend/types";
import type { MenuContext } from "../frame/contextMenuEntries";
import { paletteCommands, type Screen } from "../frame/paletteCommands";
import { dispatchRefresh } from "../frame/refresh";
import { useConnections } from "../frame/useConnections";
import { launchConnectIds } from "../model/launch";
import { shortcutModifier } from "../model/menuPlacement";
import { newConnectionConfig } from "../model/newConnection";
import { connectionStatus, type ConnectionStatus } from "../model/status";
import { useSettings } from "../settings/useSettings";
import { BrowserNotice } from "./BrowserNotice";
import { ContextMenuLayer } from "./ContextMenu";
import { Dashboard } from "./Dashboard";
import { ConnectionScreen, type ScreenClient } from "../connection/ConnectionScreen";
import { LoadingLine } from "../connection/ViewParts";
import type { EditorClient } from "../editor/ConnectionEditor";
import { lazyComponent } from "../frame/lazyComponent";
import type { SettingsClient } from "../settings/SettingsScreen";
import { useAppVersion } from "../settings/useAppVersion";
import { compareVersions } from "../update/releaseNotes";
import { SidebarNotices } from "../update/SidebarNotices";
import { UpdateButton } from "../update/UpdateButton";
import { updateStatusText } from "../update/updateStatus";
import { useUpdater } from "../update/useUpdater";
import { Sidebar } from "./Sidebar";
import { useLatest } from "../frame/useLatest";
import { useFocusRecovery } from "../frame/focusRecovery";

// The screens and dialogs besides the dashboard are fetched the first time they open.
const CommandPalette = lazyComponent(() => import("./CommandPalette").then((module) => module.CommandPalette));
const ConnectionEditor = lazyComponent(() => import("../editor/ConnectionEditor").then((module) => module.ConnectionEditor));
const ProblemReportDialog = lazyComponent(() =>
  import("../settings/ProblemReportDialog").then((module) => module.ProblemReportDialog),
);
const SettingsScreen = lazyComponent(() => import("../settings/SettingsScreen").then((module) => module.SettingsScreen));
const WhatsNewDialog = lazyComponent(() => import("../update/WhatsNewDialog").then((module) => module.WhatsNewDialog));

export type FrameClient = Pick<
  BackendClient,
  "listConnections" | "connect" | "disconnect" | "deleteConnection" | "organizeConnections" | "loadView" | "loadSeries"
> &
  ScreenClient &
  EditorClient &
  SettingsClient;

export interface MainFrameProps {
  client: FrameClient;
  storage: Storage;
}

type Dialog = "whats-new" | "report" | null;

/**
 * The interface's top component: it owns every connection's state, decides
 * which screen is shown, and offers the sidebar, the shortcuts, the palette
 * and the context menus.
 */
export function MainFrame({ client, storage }: MainFrameProps) {
  const host = useHostServices();
  const { settings, resolvedTheme, updateSettings } = useSettings();
  const [state, operations] = useConnections(client, storage);
  const { connections, sessions, errors, connecting } = state;
  const [screen, setScreen] = useState<Screen>("dashboard");
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<ConnectionConfig | null>(null);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const version = useAppVersion(host);
  // Focus lost with a control goes to the place its screen names for it; the
  // sidebar's entries and the dialogs are watched too, for the screen on show.
  const frame = useRef<HTMLDivElement>(null);
  useFocusRecovery(frame);
  const updater = useUpdater(host, client, storage, settings.autoUpdate);

  // A first run announces nothing: the running version counts as seen.
  const seenVersion = settings.seenVersion;
  useEffect(() => {
    if (version !== null && seenVersion === null) updateSettings({ seenVersion: version });
  }, [version, seenVersion, updateSettings]);
  const whatsNewVersion =
    version !== null && seenVersion !== null && compareVersions(version, seenVersion) > 0 ? version : null;
  const openWhatsNew = useCallback(() => {
    if (version !== null) updateSettings({ seenVersion: version });
    setDialog("whats-new");
  }, [version, updateSettings]);
  const checkForUpdates = updater.check;

  const select = useCallback(
    (id: string, view?: string) => {
      setSelected(id);
      setScreen("connection");
      if (view !== undefined) operations.chooseView(id, view);
      updateSettings({ lastConnection: id });
      operations.connect(id);
    },
    [operations, updateSettings],
  );
  const show = useCallback((next: "dashboard" | "settings") => {
    setScreen(next);
  }, []);
  const newConnection = useCallback(() => {
    setEditing(newConnectionConfig("postgres"));
  }, []);

  // Launch: load the list, connect what the settings ask for, reopen the last connection.
  const launchSettings = useRef(settings);
  const launched = useRef(false);
  useEffect(() => {
    if (launched.current) return;
    launched.current = true;
    void operations.reloadList().then((list) => {
      if (list === null) return;
      for (const id of launchConnectIds(list, launchSettings.current.autoConnect)) operations.connect(id);
      const last = launchSettings.current.lastConnection;
      if (launchSettings.current.startup === "last" && list.some((config) => config.id === last) && last !== null) {
        select(last);
      }
    });
  }, [operations, select]);

  // Tray events, for as long as the frame lives.
  const latestSelect = useLatest(select);
  const latestNew = useLatest(newConnection);
  useEffect(() => {
    const stops: Promise<() => void>[] = [
      host.listenHostEvent("tray:select-connection", (payload) => {
        if (typeof payload === "string") latestSelect.current(payload);
      }),
      host.listenHostEvent("tray:new-connection", () => {
        latestNew.current();
      }),
    ];
    return () => {
      for (const stop of stops) {
        void stop.then((unlisten) => {
          unlisten();
        });
      }
    };
  }, [host, latestNew, latestSelect]);

  // Keyboard shortcuts with Command or Ctrl.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || !(event.metaKey || event.ctrlKey) || event.altKey) return;
      switch (event.key.toLowerCase()) {
        case "k":
          setPaletteOpen((open) => !open);
          break;
        // What changes the screen or opens the editor closes the palette: it would
        // otherwise stay on top of a screen it no longer describes.
        case "n":
          setPaletteOpen(false);
          latestNew.current();
          break;
        case ",":
          setPaletteOpen(false);
          setScreen("settings");
          break;
        case "1":
          setPaletteOpen(false);
          setScreen("dashboard");
          break;
        case "r":
          dispatchRefresh();
          break;
        default:
          return;
      }
      event.preventDefault();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
    };
  }, [latestNew]);

  // Views and the dashboard load through this client, so a view that finds the
  // server connection gone takes the connected state down with it.
  const watchSession = operations.watchSession;
  const watchedClient = useMemo<FrameClient>(
    () => ({
      ...client,
      loadView: (id, view, params) => watchSession(id, () => client.loadView(id, view, params)),
    }),
    [client, watchSession],
  );

  const statuses = useMemo(() => {
    const map: Record<string, ConnectionStatus | undefined> = {};
    for (const config of connections) map[config.id] = connectionStatus(config.id, sessions, connecting, errors);
    return map;
  }, [connections, sessions, connecting, errors]);

  const edit = useCallback((config: ConnectionConfig) => {
    setEditing(config);
  }, []);
  const disconnect = operations.disconnect;

  const commands = useMemo(
    () =>
      paletteCommands({
        connections,
        sessions,
        screen,
        selected,
        resolvedTheme,
        inHost: host.inHost,
        show,
        select,
        newConnection,
        connectAll: operations.connectAll,
        refresh: dispatchRefresh,
        setTheme: (theme) => {
          updateSettings({ theme });
        },
        edit,
        disconnect: (id) => {
          void disconnect(id);
        },
        openWhatsNew,
        openReport: () => {
          setDialog("report");
        },
        checkForUpdates: () => {
          setScreen("settings");
          void checkForUpdates();
        },
      }),
    [connections, sessions, screen, selected, resolvedTheme, host.inHost, show, select, newConnection, operations, updateSettings, edit, disconnect, openWhatsNew, checkForUpdates],
  );

  const menuContext: MenuContext = {
    modifier: shortcutModifier(navigator.platform),
    screen,
    sessionOnScreen: selected !== null && sessions[selected] !== undefined,
    connectionOf: (id) => {
      const config = connections.find((each) => each.id === id);
      return config === undefined ? undefined : { config, status: statuses[id] };
    },
    copyText: host.copyText,
    pasteText: host.pasteText,
    open: (id) => {
      select(id);
    },
    edit,
    connect: operations.connect,
    disconnect,
    newConnection,
    openPalette: () => {
      setPaletteOpen(true);
    },
    showDashboard: () => {
      setScreen("dashboard");
    },
    showSettings: () => {
      setScreen("settings");
    },
    refresh: dispatchRefresh,
  };

  // What the editor hands back: a saved configuration (the back end closed
  // any session of it) or the id to delete.
  const afterSave = (saved: ConnectionConfig) => {
    setEditing(null);
    // The save's answer stands in the list at once: the screen below has its
    // connection even while the reload runs, or when it fails.
    operations.keepSaved(saved);
    void operations.reloadList();
    operations.forgetSession(saved.id);
    select(saved.id);
  };
  const deleteConnection = async (id: string) => {
    await operations.deleteConnection(id);
    setEditing(null);
    void operations.reloadList();
    setSelected(null);
    setScreen("dashboard");
  };

  const selectedConfig = connections.find((config) => config.id === selected);
  const reloadAfterOrganize = () => {
    void operations.reloadList();
  };

  return (
    <div ref={frame} className="main-frame">
      <Sidebar
        connections={connections}
        flavors={state.flavors}
        screen={screen}
        selected={selected}
        statuses={statuses}
        client={client}
        storage={storage}
        onSelect={select}
        onNewConnection={newConnection}
        onShow={show}
        onOpenPalette={() => {
          setPaletteOpen(true);
        }}
        onOrganized={reloadAfterOrganize}
        notices={
          <SidebarNotices
            update={updater.status}
            whatsNewVersion={whatsNewVersion}
            onInstall={() => {
              void updater.install();
            }}
            onOpenWhatsNew={openWhatsNew}
          />
        }
      />
      <main className="canvas">
        {state.toast !== null && (
          <p className="toast error-box critical" role="alert">
            {state.toast}
          </p>
        )}
        {!host.inHost && <BrowserNotice />}
        {/* A connection that is not in the list (deleted meanwhile, or never loaded) leaves the dashboard, not an empty canvas. */}
        {(screen === "dashboard" || (screen === "connection" && selectedConfig === undefined)) && (
          <Dashboard
            connections={connections}
            flavors={state.flavors}
            sessions={sessions}
            statuses={statuses}
            errors={errors}
            client={watchedClient}
            onOpen={select}
            onConnect={operations.connect}
            onConnectAll={operations.connectAll}
            onNewConnection={newConnection}
          />
        )}
        {screen === "connection" && selectedConfig !== undefined && (
          <ConnectionScreen
            config={selectedConfig}
            session={sessions[selectedConfig.id]}
            connecting={connecting[selectedConfig.id] === true}
            error={errors[selectedConfig.id]}
            hostKey={state.hostKeys[selectedConfig.id]}
            view={state.views[selectedConfig.id] ?? "overview"}
            client={watchedClient}
            onChooseView={(view) => {
              operations.chooseView(selectedConfig.id, view);
            }}
            onConnect={() => {
              operations.connect(selectedConfig.id);
            }}
            onDisconnect={() => {
              void disconnect(selectedConfig.id);
            }}
            onEdit={() => {
              edit(selectedConfig);
            }}
          />
        )}
        {screen === "settings" && (
          <Suspense fallback={<LoadingLine />}>
            <SettingsScreen
              client={client}
              storage={storage}
              version={version}
              updateHint={updateStatusText(updater.status)}
              updateControl={
                <UpdateButton
                  status={updater.status}
                  onCheck={() => {
                    void updater.check();
                  }}
                  onInstall={() => {
                    void updater.install();
                  }}
                />
              }
              onShowWhatsNew={openWhatsNew}
              onReport={() => {
                setDialog("report");
              }}
            />
          </Suspense>
        )}
        {/* Drawn over everything (fixed), but inside the main landmark, where assistive technology finds it. */}
        <ContextMenuLayer
          context={menuContext}
          closeKey={[screen, selected, editing?.id ?? "", dialog, paletteOpen].join("|")}
        />
      </main>
      {/* Each dialog waits for its module on its own, so none hides another. */}
      {editing !== null && (
        <Suspense fallback={null}>
          <ConnectionEditor
            config={editing}
            client={client}
            onClose={() => {
              setEditing(null);
            }}
            onSaved={afterSave}
            onDelete={deleteConnection}
          />
        </Suspense>
      )}
      {dialog === "whats-new" && (
        <Suspense fallback={null}>
          <WhatsNewDialog
            version={version}
            onClose={() => {
              setDialog(null);
            }}
          />
        </Suspense>
      )}
      {dialog === "report" && (
        <Suspense fallback={null}>
          <ProblemReportDialog
            version={version}
            connections={connections}
            sessions={sessions}
            host={host}
            onClose={() => {
              setDialog(null);
            }}
          />
        </Suspense>
      )}
      {paletteOpen && (
        <Suspense fallback={null}>
          <CommandPalette
            commands={commands}
            onClose={() => {
              setPaletteOpen(false);
            }}
          />
        </Suspense>
      )}
    </div>
  );
}
