import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { HostServices } from "../backend/hostServices";
import { MemoryStorage } from "../testing/MemoryStorage";
import { renderFrame, testHost } from "../testing/renderFrame";
import type { UpdaterHost } from "./updater";

function hostWith(version: string, updater?: UpdaterHost): HostServices {
  const base = testHost().host;
  return { ...base, appVersion: () => Promise.resolve(version), ...(updater === undefined ? {} : { updater }) };
}

const seen = (storage: MemoryStorage) =>
  (JSON.parse(storage.getItem("tavolk.settings") ?? "{}") as { seenVersion?: string | null }).seenVersion;

describe("updates in the main frame", () => {
  it("announces nothing on a first run and remembers the running version as seen", async () => {
    const storage = new MemoryStorage();
    renderFrame({ list_connections: () => Promise.resolve([]) }, { storage, host: hostWith("1.0.1") });
    await waitFor(() => {
      expect(seen(storage)).toBe("1.0.1");
    });
    expect(screen.queryByRole("button", { name: /What's new/ })).toBeNull();
  });

  it("shows What's new for a newer running version until it is opened", async () => {
    const storage = new MemoryStorage({ "tavolk.settings": JSON.stringify({ seenVersion: "1.0.0", autoUpdate: false }) });
    renderFrame({ list_connections: () => Promise.resolve([]) }, { storage, host: hostWith("1.0.1") });
    const notice = await screen.findByRole("button", { name: "What's new in Tavolk 1.0.1" });
    await userEvent.click(notice);
    const dialog = await screen.findByRole("dialog", { name: "What's new" });
    expect(within(dialog).getByRole("region", { name: "Tavolk 1.0.1" }).textContent).toContain("This version");
    expect(within(dialog).queryByRole("region", { name: "Tavolk 1.0.2" })).toBeNull();
    expect(seen(storage)).toBe("1.0.1");
    expect(screen.queryByRole("button", { name: "What's new in Tavolk 1.0.1" })).toBeNull();
  });

  it("installs a ready update from the sidebar after a backup made before the update", async () => {
    const updater = {
      check: vi.fn(() => Promise.resolve({ rid: 1, version: "1.0.2" })),
      download: vi.fn(() => Promise.resolve(2)),
      install: vi.fn(() => Promise.resolve()),
      close: vi.fn(() => Promise.resolve()),
    };
    const host = hostWith("1.0.1", updater);
    const storage = new MemoryStorage({ "tavolk.settings": JSON.stringify({ autoUpdate: false }) });
    const { call } = renderFrame({ list_connections: () => Promise.resolve([]) }, { storage, host });
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    await screen.findByText("Not checked yet.");
    await userEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByText("Tavolk 1.0.2 is ready. Restart to finish updating.");
    expect(screen.getByRole("button", { name: "Restart to update" })).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Restart to update Tavolk 1.0.2 is ready" }));
    await waitFor(() => {
      expect(host.restart).toHaveBeenCalled();
    });
    const backup = call.mock.calls.find(([name]) => name === "create_settings_backup");
    expect(backup?.[1]).toMatchObject({ beforeUpdate: true });
    expect(updater.install).toHaveBeenCalledWith(1, 2);
  });
});
