// Commands of the host framework and its plugins, as opposed to the program's
// own commands in BackendClient. The host admits only the ones it permits for
// the main window; their names here are the bridge's names for them.

import type { DownloadEvent, FoundRelease, UpdaterHost } from "../update/updater";
import { transport } from "./bridge";

export const MAIN_WINDOW_LABEL = "main";

export const HostCommand = {
  setWindowTheme: "window|set_theme",
  restart: "process|restart",
  clipboardWriteText: "clipboard|write_text",
  clipboardReadText: "clipboard|read_text",
  revealItemInDir: "opener|reveal_item_in_dir",
  openUrl: "opener|open_url",
  appVersion: "app|version",
  osPlatform: "os|platform",
  osVersion: "os|version",
  osArch: "os|arch",
  updaterCheck: "updater|check",
  updaterDownload: "updater|download",
  updaterInstall: "updater|install",
  resourcesClose: "resources|close",
} as const;

/** The bundle's one call function for host commands; the clipboard module imports it. */
export function callHostCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return transport.callHostCommand(name, args);
}

/** Sets the native window theme; null lets the window follow the system. */
export async function setWindowTheme(theme: "light" | "dark" | null): Promise<void> {
  await callHostCommand(HostCommand.setWindowTheme, { label: MAIN_WINDOW_LABEL, theme });
}

/** Restarts the program, so that a scheduled restore or update takes effect. */
export async function restartApplication(): Promise<void> {
  await callHostCommand(HostCommand.restart);
}

/** Shows a file in the system's file manager, in its folder. */
export async function revealItemInDir(path: string): Promise<void> {
  await callHostCommand(HostCommand.revealItemInDir, { paths: [path] });
}

/** Opens an address (web, mail) with the desktop's default handler. */
export async function openUrl(url: string): Promise<void> {
  await callHostCommand(HostCommand.openUrl, { url });
}

/** The running program's version. */
export async function appVersion(): Promise<string> {
  return String(await callHostCommand(HostCommand.appVersion));
}

export interface OsInfo {
  platform: string;
  version: string;
  arch: string;
}

/** The operating system as the host reports it to the page. */
export async function osInfo(): Promise<OsInfo> {
  const [platform, version, arch] = await Promise.all([
    callHostCommand(HostCommand.osPlatform),
    callHostCommand(HostCommand.osVersion),
    callHostCommand(HostCommand.osArch),
  ]);
  return { platform: String(platform), version: String(version), arch: String(arch) };
}

// Download progress arrives on a host event named by the page; the host accepts only names
// with this prefix.
const DOWNLOAD_CHANNEL_PREFIX = "updater:download:";
let downloads = 0;

/** The framework's updater, through its host commands. */
export const hostUpdater: UpdaterHost = {
  check: async () => {
    const found = (await callHostCommand(HostCommand.updaterCheck)) as FoundRelease | null;
    return found === null ? null : { rid: found.rid, version: found.version };
  },
  download: async (rid, onEvent) => {
    downloads += 1;
    const channel = `${DOWNLOAD_CHANNEL_PREFIX}${downloads}`;
    const stop = await transport.listen(channel, (payload) => {
      onEvent(payload as DownloadEvent);
    });
    try {
      return Number(await callHostCommand(HostCommand.updaterDownload, { rid, channel }));
    } finally {
      stop();
    }
  },
  install: async (rid, bytesRid) => {
    await callHostCommand(HostCommand.updaterInstall, { rid, bytesRid });
  },
  close: async (rid) => {
    await callHostCommand(HostCommand.resourcesClose, { rid });
  },
};
