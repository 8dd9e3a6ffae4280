// The palette's commands, in the order they are listed for an empty query.

import {
  CircleHelp,
  Database,
  Download,
  LayoutPanelTop,
  Moon,
  Pencil,
  Plug,
  Plus,
  RefreshCw,
  Settings,
  Sparkles,
  Sun,
  Unplug,
} from "lucide-react";
import type { ConnectionConfig, SessionInfo } from "../backend/types";
import type { PaletteCommand } from "../components/CommandPalette";
import { ProductMark } from "../components/ProductMark";
import { connectionAddress, environmentLabels } from "../format/format";
import type { ResolvedTheme } from "../settings/theme";

export type Screen = "dashboard" | "connection" | "settings";

export interface PaletteContext {
  connections: readonly ConnectionConfig[];
  sessions: Readonly<Record<string, SessionInfo>>;
  screen: Screen;
  selected: string | null;
  resolvedTheme: ResolvedTheme;
  inHost: boolean;
  show: (screen: "dashboard" | "settings") => void;
  select: (id: string, view?: string) => void;
  newConnection: () => void;
  connectAll: () => void;
  refresh: () => void;
  setTheme: (theme: ResolvedTheme) => void;
  edit: (config: ConnectionConfig) => void;
  disconnect: (id: string) => void;
  openWhatsNew: () => void;
  openReport: () => void;
  checkForUpdates: () => void;
}

const ICON = 16;
const words = (...texts: (string | null | undefined)[]) =>
  texts.filter((text): text is string => typeof text === "string" && text !== "").join(" ");

export function paletteCommands(context: PaletteContext): PaletteCommand[] {
  const { connections, sessions, selected } = context;
  const commands: PaletteCommand[] = [
    {
      id: "go:dashboard",
      group: "Go to",
      label: "Dashboard",
      hint: "⌘1",
      keywords: "home overview findings",
      icon: <ProductMark size={ICON} />,
      run: () => {
        context.show("dashboard");
      },
    },
    {
      id: "go:settings",
      group: "Go to",
      label: "Settings",
      hint: "⌘,",
      keywords: "preferences theme refresh",
      icon: <Settings size={ICON} aria-hidden="true" />,
      run: () => {
        context.show("settings");
      },
    },
  ];

  for (const config of connections) {
    commands.push({
      id: `connection:${config.id}`,
      group: "Connections",
      label: config.name,
      hint: `${environmentLabels[config.environment]} · ${connectionAddress(config)}`,
      keywords: words(config.engine, sessions[config.id]?.server.flavor, config.database, config.username),
      icon: <Database size={ICON} aria-hidden="true" />,
      run: () => {
        context.select(config.id);
      },
    });
  }

  const connected = connections.filter((config) => sessions[config.id] !== undefined);
  const selectedFirst = [
    ...connected.filter((config) => config.id === selected),
    ...connected.filter((config) => config.id !== selected),
  ];
  for (const config of selectedFirst) {
    const session = sessions[config.id];
    if (session === undefined) continue;
    for (const view of session.views) {
      commands.push({
        id: `view:${config.id}:${view.id}`,
        group: "Views",
        label: `${config.name} › ${view.title}`,
        hint: session.server.flavor,
        icon: <LayoutPanelTop size={ICON} aria-hidden="true" />,
        run: () => {
          context.select(config.id, view.id);
        },
      });
    }
  }

  commands.push({
    id: "action:new",
    group: "Actions",
    label: "New connection",
    hint: "⌘N",
    keywords: "add create",
    icon: <Plus size={ICON} aria-hidden="true" />,
    run: context.newConnection,
  });
  if (connections.some((config) => sessions[config.id] === undefined)) {
    commands.push({
      id: "action:connect-all",
      group: "Actions",
      label: "Connect all",
      icon: <Plug size={ICON} aria-hidden="true" />,
      run: context.connectAll,
    });
  }
  commands.push({
    id: "action:refresh",
    group: "Actions",
    label: "Refresh",
    hint: "⌘R",
    keywords: "reload",
    icon: <RefreshCw size={ICON} aria-hidden="true" />,
    run: context.refresh,
  });
  const dark = context.resolvedTheme === "dark";
  commands.push({
    id: "action:theme",
    group: "Actions",
    label: dark ? "Switch to light theme" : "Switch to dark theme",
    keywords: "appearance theme light dark mode",
    icon: dark ? <Sun size={ICON} aria-hidden="true" /> : <Moon size={ICON} aria-hidden="true" />,
    run: () => {
      context.setTheme(dark ? "light" : "dark");
    },
  });

  const current = context.screen === "connection" ? connections.find((config) => config.id === selected) : undefined;
  if (current !== undefined) {
    commands.push({
      id: "action:edit",
      group: "Actions",
      label: `Edit ${current.name}`,
      keywords: "connection settings",
      icon: <Pencil size={ICON} aria-hidden="true" />,
      run: () => {
        context.edit(current);
      },
    });
    if (sessions[current.id] !== undefined) {
      commands.push({
        id: "action:disconnect",
        group: "Actions",
        label: `Disconnect ${current.name}`,
        icon: <Unplug size={ICON} aria-hidden="true" />,
        run: () => {
          context.disconnect(current.id);
        },
      });
    }
  }

  commands.push(
    {
      id: "help:whats-new",
      group: "Help",
      label: "What's new",
      keywords: "changelog release notes version",
      icon: <Sparkles size={ICON} aria-hidden="true" />,
      run: context.openWhatsNew,
    },
    {
      id: "help:report",
      group: "Help",
      label: "Report a problem",
      keywords: "bug feedback support email",
      icon: <CircleHelp size={ICON} aria-hidden="true" />,
      run: context.openReport,
    },
  );
  if (context.inHost) {
    commands.push({
      id: "help:update",
      group: "Help",
      label: "Check for updates",
      keywords: "update upgrade version",
      icon: <Download size={ICON} aria-hidden="true" />,
      run: context.checkForUpdates,
    });
  }
  return commands;
}
