import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { HostServicesContext } from "../backend/HostServicesContext";
import { SettingsProvider } from "../settings/SettingsProvider";
import type { RefreshSeconds } from "../state/interfaceSettings";
import { MemoryStorage } from "./MemoryStorage";
import { testHost } from "./renderFrame";

/** A screen inside the host services and settings it reads, with the given refresh setting. */
export function renderView(element: ReactElement, { refreshSeconds = 5 }: { refreshSeconds?: RefreshSeconds } = {}) {
  const { host } = testHost();
  const storage = new MemoryStorage({ "tavolk.settings": JSON.stringify({ refreshSeconds }) });
  const view = render(
    <HostServicesContext value={host}>
      <SettingsProvider storage={storage}>{element}</SettingsProvider>
    </HostServicesContext>,
  );
  return { ...view, host };
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve: (value: T) => void = () => undefined;
  let reject: (reason: unknown) => void = () => undefined;
  const promise = new Promise<T>((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
}
