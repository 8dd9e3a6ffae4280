import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { rejectAsCommand } from "./backend/errors";
import type { HostServices } from "./backend/hostServices";
import type { StartupOutcome } from "./state/startup";
import { MemoryStorage } from "./testing/MemoryStorage";
import { fakeBackendClient, sentCommands } from "./testing/fakeClient";

function hostServices(inHost: boolean): HostServices {
  return {
    inHost,
    restart: vi.fn(() => Promise.resolve()),
    setWindowTheme: inHost ? vi.fn(() => Promise.resolve()) : undefined,
    copyText: vi.fn(() => Promise.resolve()),
    pasteText: vi.fn(() => Promise.resolve("")),
    listenHostEvent: vi.fn(() => Promise.resolve(() => undefined)),
  };
}

const noBackups = () => Promise.resolve({ backups: [], unavailable: 0, pending: false, can_cancel: false });

describe("App", () => {
  it("in a browser, draws the frame at once and says it shows demo data", async () => {
    const { client, call } = fakeBackendClient({ list_connections: () => Promise.resolve([]) });
    render(<App client={client} host={hostServices(false)} storage={new MemoryStorage()} />);
    expect((await screen.findByRole("img", { name: "Tavolk" })).getAttribute("viewBox")).toBe("0 0 1023.02 119.08");
    expect(screen.getByRole("status").textContent).toBe("Demo data — run the desktop app to connect to real databases");
    expect(await screen.findByRole("heading", { name: "Clarity across databases." })).toBeTruthy();
    expect(sentCommands(call)).toEqual(["list_connections"]);
  });

  it("in the host, draws nothing until the profile is ready", async () => {
    let finish: (answer: null) => void = () => undefined;
    const { client } = fakeBackendClient({
      initialize_settings: () => new Promise((resolve) => (finish = resolve)),
      list_connections: () => Promise.resolve([]),
    });
    const { container } = render(<App client={client} host={hostServices(true)} storage={new MemoryStorage()} />);
    await Promise.resolve();
    expect(container.innerHTML).toBe("");
    finish(null);
    expect(await screen.findByRole("heading", { name: "Clarity across databases." })).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the recovery screen when start-up fails and starts again on Try again", async () => {
    const answers = [() => rejectAsCommand("Profile is locked by another Tavolk"), () => Promise.resolve(null)];
    const { client, call } = fakeBackendClient({
      initialize_settings: () => answers.shift()?.() ?? Promise.resolve(null),
      settings_backup_status: noBackups,
      list_connections: () => Promise.resolve([]),
    });
    const storage = new MemoryStorage();
    storage.setItem("tavolk.settings", JSON.stringify({ theme: "light" }));
    document.documentElement.dataset["theme"] = "dark";
    render(<App client={client} host={hostServices(true)} storage={storage} />);

    expect(await screen.findByRole("heading", { name: "Could not prepare local settings" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Profile is locked by another Tavolk");
    // The chosen theme holds on the recovery screen as well.
    expect(document.documentElement.dataset["theme"]).toBe("light");

    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("heading", { name: "Clarity across databases." })).toBeTruthy();
    expect(sentCommands(call)).toEqual([
      "initialize_settings",
      "settings_backup_status",
      "initialize_settings",
      "list_connections",
    ]);
  });

  it("takes over the handshake the page started, and runs its own on Try again", async () => {
    const { client, call } = fakeBackendClient({
      initialize_settings: () => Promise.resolve(null),
      settings_backup_status: noBackups,
      list_connections: () => Promise.resolve([]),
    });
    const started = Promise.resolve<StartupOutcome>({ kind: "recovery", message: "Disk is full", canRollback: false });
    render(<App client={client} host={hostServices(true)} storage={new MemoryStorage()} started={started} />);

    expect((await screen.findByRole("alert")).textContent).toBe("Disk is full");
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("heading", { name: "Clarity across databases." })).toBeTruthy();
    expect(sentCommands(call)).toEqual(["settings_backup_status", "initialize_settings", "list_connections"]);
  });

  it("offers the rollback when the failed start-up had received a restore", async () => {
    const { client } = fakeBackendClient({
      initialize_settings: () =>
        Promise.resolve({ token: "t1", values: { values: { other: "x" } }, rolled_back: false, can_rollback: true }),
      settings_backup_status: noBackups,
    });
    render(<App client={client} host={hostServices(true)} storage={new MemoryStorage()} />);
    expect((await screen.findByRole("alert")).textContent).toBe("Unsupported restored interface setting.");
    expect(screen.getByRole("button", { name: "Return to previous settings and restart" })).toBeTruthy();
  });
});
