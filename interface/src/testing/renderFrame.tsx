import { render } from "@testing-library/react";
import { vi } from "vitest";
import { HostServicesContext } from "../backend/HostServicesContext";
import type { HostEventHandler } from "../backend/bridge";
import type { HostServices } from "../backend/hostServices";
import type { ConnectionConfig, EngineKind, Environment, SessionInfo } from "../backend/types";
import { MainFrame } from "../components/MainFrame";
import { SettingsProvider } from "../settings/SettingsProvider";
import { MemoryStorage } from "./MemoryStorage";
import { fakeBackendClient, type CommandAnswers } from "./fakeClient";

export function connection(
  id: string,
  fields: Partial<ConnectionConfig> & { environment?: Environment; engine?: EngineKind } = {},
): ConnectionConfig {
  return {
    id,
    name: id,
    engine: "postgres",
    environment: "local",
    host: "db.internal",
    port: 5432,
    read_only: false,
    ...fields,
  };
}

export function sessionOf(id: string, flavor = "PostgreSQL", views = [{ id: "overview", title: "Overview" }]): SessionInfo {
  return { connection_id: id, server: { engine: "postgres", flavor, version: "15.4" }, views, read_only: false };
}

/** Host services whose host events the test emits itself. */
export function testHost(inHost = true) {
  const listeners = new Map<string, Set<HostEventHandler>>();
  const host: HostServices = {
    inHost,
    restart: vi.fn(() => Promise.resolve()),
    setWindowTheme: undefined,
    copyText: vi.fn((_text: string) => Promise.resolve()),
    pasteText: vi.fn(() => Promise.resolve("pasted")),
    listenHostEvent: vi.fn((event: string, handler: HostEventHandler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => {
        set.delete(handler);
      });
    }),
  };
  const emit = (event: string, payload?: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  return { host, emit, listeners };
}

/** The main frame inside its providers, answering commands with the given functions. */
export function renderFrame(
  answers: CommandAnswers,
  { storage = new MemoryStorage(), host = testHost().host }: { storage?: MemoryStorage; host?: HostServices } = {},
) {
  const { client, call } = fakeBackendClient(answers);
  const view = render(
    <HostServicesContext value={host}>
      <SettingsProvider storage={storage}>
        <MainFrame client={client} storage={storage} />
      </SettingsProvider>
    </HostServicesContext>,
  );
  return { ...view, call, storage, host };
}
