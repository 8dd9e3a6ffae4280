// What the desktop host offers the screens beyond program commands, with the
// plain browser's stand-ins where one exists.

import type { UpdaterHost } from "../update/updater";
import { transport, type HostEventHandler } from "./bridge";
import { appVersion, hostUpdater, openUrl, osInfo, restartApplication, revealItemInDir, setWindowTheme, type OsInfo } from "./hostCommands";

export interface HostServices {
  /** True inside the desktop host; fixed for the life of the page. */
  readonly inHost: boolean;
  /** Restarts the program (host only; rejects in a browser). */
  readonly restart: () => Promise<void>;
  /** Sets the native window theme, null to follow the system; absent in a browser. */
  readonly setWindowTheme: ((theme: "light" | "dark" | null) => Promise<void>) | undefined;
  readonly copyText: (text: string) => Promise<void>;
  readonly pasteText: () => Promise<string>;
  /** Subscribes to a host event; resolves to the function that unsubscribes. A browser has no host events. */
  readonly listenHostEvent: (event: string, handler: HostEventHandler) => Promise<() => void>;
  /** Shows a saved file in its folder (host only; absent in a browser). */
  readonly revealFile?: (path: string) => Promise<void>;
  /** Opens an external address through the desktop (host only). */
  readonly openUrl?: (url: string) => Promise<void>;
  /** The running version (host only). */
  readonly appVersion?: () => Promise<string>;
  /** The operating system's name, version and architecture (host only). */
  readonly osInfo?: () => Promise<OsInfo>;
  /** The framework's updater (host only). */
  readonly updater?: UpdaterHost;
}

export function createHostServices(inHost: boolean): HostServices {
  if (!inHost) {
    return {
      inHost,
      restart: restartApplication,
      setWindowTheme: undefined,
      copyText: (text) => navigator.clipboard.writeText(text),
      pasteText: () => navigator.clipboard.readText(),
      listenHostEvent: () => Promise.resolve(() => undefined),
    };
  }
  return {
    inHost,
    restart: restartApplication,
    setWindowTheme,
    // The host's clipboard module is a file of its own, loaded on first use.
    copyText: async (text) => {
      const clipboard = await import("./clipboard");
      await clipboard.writeText(text);
    },
    pasteText: async () => {
      const clipboard = await import("./clipboard");
      return clipboard.readText();
    },
    listenHostEvent: (event, handler) => transport.listen(event, handler),
    revealFile: revealItemInDir,
    openUrl,
    appVersion,
    osInfo,
    updater: hostUpdater,
  };
}
