// Commands of the host framework and its plugins, as opposed to the program's
// own commands in BackendClient. The host admits only the ones it permits for
// the main window; their names here are the bridge's names for them.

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
