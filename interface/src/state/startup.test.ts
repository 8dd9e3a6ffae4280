import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { RestoredInterface, WebviewState } from "../backend/types";
import { MemoryStorage } from "../testing/MemoryStorage";
import { startInterface } from "./startup";

const saved = { "tavolk.settings": '{"theme":"light"}', "tavolk.recovery.generation": "t0" };

function restoredWith(values: Record<string, string>, canRollback = true): RestoredInterface {
  return { token: "t1", values: { values }, rolled_back: false, can_rollback: canRollback };
}

type Answer<T> = () => Promise<T>;

function fakeClient(answer: Answer<RestoredInterface | null>, confirm: Answer<void> = () => Promise.resolve()) {
  return {
    initializeSettings: vi.fn((_ui: WebviewState, _generation?: string | null) => answer()),
    confirmSettingsRestore: vi.fn((_token: string, _ui: WebviewState) => confirm()),
  };
}

describe("startInterface", () => {
  it("renders at once outside the host, without asking the back end", async () => {
    const client = fakeClient(() => Promise.resolve(null));
    await expect(startInterface({ client, inHost: false, storage: new MemoryStorage() })).resolves.toEqual({
      kind: "ready",
      canRollback: false,
    });
    expect(client.initializeSettings).not.toHaveBeenCalled();
  });

  it.each<[string, Record<string, string>, string | null]>([
    ["with the kept restore token", saved, "t0"],
    ["with null when no token is kept", { "tavolk.flavors": "{}" }, null],
  ])("sends the interface state %s", async (_case, stored, generation) => {
    const client = fakeClient(() => Promise.resolve(null));
    const storage = new MemoryStorage(stored);
    await expect(startInterface({ client, inHost: true, storage })).resolves.toEqual({ kind: "ready", canRollback: false });
    const { "tavolk.recovery.generation": _token, ...interfaceState } = stored;
    expect(client.initializeSettings).toHaveBeenCalledWith({ values: interfaceState }, generation);
    expect(client.confirmSettingsRestore).not.toHaveBeenCalled();
    expect(storage.snapshot()).toEqual(stored);
  });

  it("applies a restored state, keeps its token and confirms with the state as applied", async () => {
    const client = fakeClient(() => Promise.resolve(restoredWith({ "tavolk.group-by": "group" }, false)));
    const storage = new MemoryStorage(saved);
    await expect(startInterface({ client, inHost: true, storage })).resolves.toEqual({ kind: "ready", canRollback: false });
    const applied = { "tavolk.group-by": "group", "tavolk.settings": '{"autoConnect":"none"}' };
    expect(storage.snapshot()).toEqual({ ...applied, "tavolk.recovery.generation": "t1" });
    expect(client.confirmSettingsRestore).toHaveBeenCalledWith("t1", { values: applied });
  });

  it.each<[string, ReturnType<typeof fakeClient>, Record<string, string>, string, boolean]>([
    [
      "initialize_settings fails",
      fakeClient(() => rejectAsCommand("Profile version 9 is newer than this app")),
      saved,
      "Profile version 9 is newer than this app",
      false,
    ],
    [
      "the restored state holds a foreign key",
      fakeClient(() => Promise.resolve(restoredWith({ "tavolk.demo.groups": "[]" }))),
      saved,
      "Unsupported restored interface setting.",
      true,
    ],
    [
      "confirm_settings_restore fails",
      fakeClient(
        () => Promise.resolve(restoredWith({}, true)),
        () => Promise.reject(new Error("No active settings restore")),
      ),
      { "tavolk.settings": '{"autoConnect":"none"}', "tavolk.recovery.generation": "t1" },
      "No active settings restore",
      true,
    ],
  ])("shows recovery when %s", async (_case, client, storedAfter, message, canRollback) => {
    const storage = new MemoryStorage(saved);
    await expect(startInterface({ client, inHost: true, storage })).resolves.toEqual({
      kind: "recovery",
      message,
      canRollback,
    });
    expect(storage.snapshot()).toEqual(storedAfter);
  });
});
