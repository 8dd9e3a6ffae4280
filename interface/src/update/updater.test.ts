import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import { compareVersions, parseReleaseNotes, RELEASES, releasesUpTo } from "./releaseNotes";
import { BROWSER_UPDATES_OFF, updateStatusText, type UpdateStatus } from "./updateStatus";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, scheduleChecks, Updater, type DownloadEvent, type UpdaterHost } from "./updater";

function fakeHost(found: { rid: number; version: string } | null, events: DownloadEvent[] = []) {
  const host = {
    check: vi.fn(() => Promise.resolve(found)),
    download: vi.fn((_rid: number, onEvent: (event: DownloadEvent) => void) => {
      for (const event of events) onEvent(event);
      return Promise.resolve(9);
    }),
    install: vi.fn(() => Promise.resolve()),
    close: vi.fn(() => Promise.resolve()),
  } satisfies UpdaterHost;
  return host;
}

function makeUpdater(host: UpdaterHost | null, deps: Partial<ConstructorParameters<typeof Updater>[1]> = {}) {
  const seen: UpdateStatus[] = [];
  const order: string[] = [];
  const updater = new Updater(
    host,
    {
      backup: () => {
        order.push("backup");
        return Promise.resolve();
      },
      restart: () => {
        order.push("restart");
        return Promise.resolve();
      },
      now: () => new Date(2026, 0, 2, 9, 5),
      ...deps,
    },
    BROWSER_UPDATES_OFF,
  );
  updater.subscribe(() => seen.push(updater.getStatus()));
  return { updater, seen, order };
}

describe("Updater", () => {
  it("goes idle, checking, current when nothing is newer", async () => {
    const { updater, seen } = makeUpdater(fakeHost(null));
    expect(updater.getStatus()).toEqual({ kind: "idle" });
    await updater.check();
    expect(seen.map((status) => updateStatusText(status))).toEqual(["Checking updates.tavolk.app…", "Up to date. Checked at 09:05."]);
  });

  it("downloads a found release at once, with progress, and holds it ready", async () => {
    const host = fakeHost({ rid: 3, version: "1.0.2" }, [
      { event: "Started", data: { contentLength: 200 } },
      { event: "Progress", data: { chunkLength: 50 } },
      { event: "Progress", data: { chunkLength: 150 } },
      { event: "Finished" },
    ]);
    const { updater, seen } = makeUpdater(host);
    await updater.check();
    expect(seen.map((status) => updateStatusText(status))).toEqual([
      "Checking updates.tavolk.app…",
      "Downloading Tavolk 1.0.2…",
      "Downloading Tavolk 1.0.2: 0%",
      "Downloading Tavolk 1.0.2: 25%",
      "Downloading Tavolk 1.0.2: 100%",
      "Tavolk 1.0.2 is ready. Restart to finish updating.",
    ]);
    // While ready, a check (a timer tick) does nothing.
    await updater.check();
    expect(host.check).toHaveBeenCalledOnce();
  });

  it("shows … without a content length", async () => {
    const host = fakeHost({ rid: 3, version: "1.0.2" }, [
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 50 } },
    ]);
    const { updater, seen } = makeUpdater(host);
    await updater.check();
    expect(updateStatusText(seen[3] as UpdateStatus)).toBe("Downloading Tavolk 1.0.2…");
  });

  it("installs after a settings backup, releases the download and restarts", async () => {
    const host = fakeHost({ rid: 3, version: "1.0.2" });
    const { updater, order } = makeUpdater(host);
    await updater.check();
    const installing = updater.install();
    expect(updater.getStatus()).toEqual({ kind: "installing", version: "1.0.2" });
    await installing;
    expect(order).toEqual(["backup", "restart"]);
    expect(host.install).toHaveBeenCalledWith(3, 9);
    expect(host.close.mock.calls).toEqual([[9], [3]]);
  });

  it("keeps the download when the backup fails, and says the update is installed when only the restart fails", async () => {
    const host = fakeHost({ rid: 3, version: "1.0.2" });
    const failing = makeUpdater(host, { backup: () => rejectAsCommand("disk full") });
    await failing.updater.check();
    await failing.updater.install();
    expect(updateStatusText(failing.updater.getStatus())).toBe(
      "Could not install: disk full. The verified download is kept; retry after fixing the problem.",
    );
    expect(host.install).not.toHaveBeenCalled();

    const restartFails = makeUpdater(fakeHost({ rid: 4, version: "1.0.2" }), { restart: () => rejectAsCommand("no exec") });
    await restartFails.updater.check();
    await restartFails.updater.install();
    expect(updateStatusText(restartFails.updater.getStatus())).toBe(
      "Could not update: The update was installed. Close and reopen Tavolk to finish: no exec",
    );
  });

  it("ends a failed download in the error status and closes the found release", async () => {
    const host = fakeHost({ rid: 3, version: "1.0.2" });
    host.download.mockImplementation(() => rejectAsCommand("signature does not verify"));
    const { updater } = makeUpdater(host);
    await updater.check();
    expect(updateStatusText(updater.getStatus())).toBe("Could not update: signature does not verify");
    expect(host.close).toHaveBeenCalledWith(3);
  });

  it("is off without a host updater", async () => {
    const { updater } = makeUpdater(null);
    await updater.check();
    expect(updateStatusText(updater.getStatus())).toBe("Updates are checked in the desktop app.");
  });

  it("checks 15 seconds after start and then every 6 hours until stopped", () => {
    vi.useFakeTimers();
    try {
      const check = vi.fn();
      const stop = scheduleChecks(check, window);
      vi.advanceTimersByTime(FIRST_CHECK_MS - 1);
      expect(check).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(check).toHaveBeenCalledOnce();
      vi.advanceTimersByTime(CHECK_EVERY_MS * 2);
      expect(check).toHaveBeenCalledTimes(3);
      stop();
      vi.advanceTimersByTime(CHECK_EVERY_MS * 2);
      expect(check).toHaveBeenCalledTimes(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("release notes", () => {
  it("holds the compiled-in versions with their change counts", () => {
    expect(RELEASES.map((release) => [release.version, release.changes.length])).toEqual([
      ["1.0.1", 4],
      ["1.0.0", 12],
      ["0.5.0", 5],
      ["0.4.0", 5],
      ["0.3.0", 7],
      ["0.2.0", 9],
      ["0.1.0", 3],
      ["0.0.1", 6],
    ]);
  });

  it("drops the preamble and lines that are not changes", () => {
    expect(parseReleaseNotes("# Title\n- not a change\n## 2.0 \ntext\n-  a \n-b\n## 1.0\n")).toEqual([
      { version: "2.0", changes: ["a"] },
      { version: "1.0", changes: [] },
    ]);
  });

  it.each([
    ["1.0.10", "1.0.9", 1],
    ["1.0", "1.0.0", 0],
    ["0.9", "1.0", -1],
    ["1.x.2", "1.y.1", 1],
  ])("compares %s with %s", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it("lists the releases up to the running version", () => {
    expect(releasesUpTo("0.2.0").map((release) => release.version)).toEqual(["0.2.0", "0.1.0", "0.0.1"]);
    expect(releasesUpTo(null)).toHaveLength(8);
  });
});
