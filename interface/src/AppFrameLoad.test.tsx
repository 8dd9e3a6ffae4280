import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { App } from "./App";
import type { HostServices } from "./backend/hostServices";
import { MemoryStorage } from "./testing/MemoryStorage";
import { fakeBackendClient, sentCommands } from "./testing/fakeClient";

// The frame's chunk is fetched while the handshake runs; here the fetch fails.
vi.mock("./components/MainFrame", () => {
  throw new Error("Importing a module script failed.");
});

const host: HostServices = {
  inHost: true,
  restart: vi.fn(() => Promise.resolve()),
  setWindowTheme: vi.fn(() => Promise.resolve()),
  copyText: vi.fn(() => Promise.resolve()),
  pasteText: vi.fn(() => Promise.resolve("")),
  listenHostEvent: vi.fn(() => Promise.resolve(() => undefined)),
};

describe("App whose frame cannot be loaded", () => {
  it("shows the recovery screen with the failure after the handshake", async () => {
    const { client, call } = fakeBackendClient({
      initialize_settings: () => Promise.resolve(null),
      settings_backup_status: () =>
        Promise.resolve({ backups: [], unavailable: 0, pending: false, can_cancel: false }),
    });
    render(<App client={client} host={host} storage={new MemoryStorage()} />);
    expect(await screen.findByRole("heading", { name: "Could not prepare local settings" })).toBeTruthy();
    // The import's own failure text (the test runner words it its own way).
    expect(screen.getByRole("alert").textContent).not.toBe("");
    expect(screen.queryByRole("heading", { name: "Clarity across databases." })).toBeNull();
    expect(sentCommands(call)[0]).toBe("initialize_settings");
  });
});
