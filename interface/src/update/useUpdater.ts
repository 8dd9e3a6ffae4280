import { useEffect, useState, useSyncExternalStore } from "react";
import type { BackendClient } from "../backend/BackendClient";
import type { HostServices } from "../backend/hostServices";
import { collectInterfaceState } from "../state/localState";
import { BROWSER_UPDATES_OFF, type UpdateStatus } from "./updateStatus";
import { scheduleChecks, Updater } from "./updater";

export interface UpdaterControls {
  status: UpdateStatus;
  check: () => Promise<void>;
  install: () => Promise<void>;
}

/** The page's one updater, with its automatic checks while autoUpdate is on. */
export function useUpdater(
  host: Pick<HostServices, "updater" | "restart">,
  client: Pick<BackendClient, "createSettingsBackup">,
  storage: Storage,
  autoUpdate: boolean,
): UpdaterControls {
  const [updater] = useState(
    () =>
      new Updater(
        host.updater ?? null,
        {
          backup: () => client.createSettingsBackup(collectInterfaceState(storage), true),
          restart: host.restart,
          now: () => new Date(),
        },
        BROWSER_UPDATES_OFF,
      ),
  );
  const status = useSyncExternalStore(updater.subscribe, updater.getStatus);
  const off = status.kind === "off";

  // Switching the setting off stops the timers; a check already running goes on.
  useEffect(() => {
    if (!autoUpdate || off) return;
    return scheduleChecks(() => {
      void updater.check();
    }, window);
  }, [autoUpdate, off, updater]);

  return { status, check: updater.check, install: updater.install };
}
