// The self-update: check the feed, download a newer release at once, and
// install it only when the user asks, after a settings backup.

import { errorMessage } from "../backend/errors";
import type { UpdateStatus } from "./updateStatus";

/** The updater's handle of a found release. */
export interface FoundRelease {
  rid: number;
  version: string;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The framework's updater as the host offers it. */
export interface UpdaterHost {
  check(): Promise<FoundRelease | null>;
  /** Downloads and verifies the release; yields the handle of its bytes. */
  download(rid: number, onEvent: (event: DownloadEvent) => void): Promise<number>;
  install(rid: number, bytesRid: number): Promise<void>;
  close(rid: number): Promise<void>;
}

export interface UpdaterDeps {
  /** Makes the settings backup that precedes every installation. */
  backup: () => Promise<void>;
  restart: () => Promise<void>;
  now: () => Date;
}

interface Held {
  release: FoundRelease;
  bytes: number;
}

export class Updater {
  private status: UpdateStatus;
  private held: Held | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly host: UpdaterHost | null,
    private readonly deps: UpdaterDeps,
    off: UpdateStatus,
  ) {
    this.status = host === null ? off : { kind: "idle" };
  }

  readonly getStatus = (): UpdateStatus => this.status;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(status: UpdateStatus): void {
    this.status = status;
    for (const listener of this.listeners) listener();
  }

  private async drop(): Promise<void> {
    const held = this.held;
    this.held = null;
    if (held === null || this.host === null) return;
    // The bytes first, then the release they belong to; a failure only leaks a handle.
    await this.host.close(held.bytes).catch(() => undefined);
    await this.host.close(held.release.rid).catch(() => undefined);
  }

  readonly check = async (): Promise<void> => {
    const host = this.host;
    if (host === null) return;
    if (["off", "checking", "downloading", "ready", "installing"].includes(this.status.kind)) return;
    this.set({ kind: "checking" });
    await this.drop();
    let found: FoundRelease | null = null;
    try {
      found = await host.check();
      if (found === null) {
        this.set({ kind: "current", checkedAt: this.deps.now() });
        return;
      }
      const { version } = found;
      let progress = { received: 0, total: null as number | null };
      this.set({ kind: "downloading", version, ...progress });
      const bytes = await host.download(found.rid, (message) => {
        if (message.event === "Started") progress = { received: 0, total: message.data.contentLength ?? null };
        else if (message.event === "Progress")
          progress = { ...progress, received: progress.received + message.data.chunkLength };
        else return;
        this.set({ kind: "downloading", version, ...progress });
      });
      this.held = { release: found, bytes };
      this.set({ kind: "ready", version });
    } catch (error) {
      this.set({ kind: "error", message: errorMessage(error) });
      if (found !== null && this.held === null) await host.close(found.rid).catch(() => undefined);
    }
  };

  readonly install = async (): Promise<void> => {
    const host = this.host;
    const held = this.held;
    if (host === null || held === null || this.status.kind !== "ready") return;
    const { version } = held.release;
    this.set({ kind: "installing", version });
    try {
      await this.deps.backup();
      await host.install(held.release.rid, held.bytes);
    } catch (error) {
      // Not installed: the verified download stays for another try.
      this.set({ kind: "ready", version, error: errorMessage(error) });
      return;
    }
    try {
      await this.drop();
      await this.deps.restart();
    } catch (error) {
      this.set({
        kind: "error",
        message: `The update was installed. Close and reopen Tavolk to finish: ${errorMessage(error)}`,
      });
    }
  };
}

export const FIRST_CHECK_MS = 15_000;
export const CHECK_EVERY_MS = 21_600_000;

export interface Timers {
  setTimeout: (run: () => void, ms: number) => number;
  clearTimeout: (id: number) => void;
  setInterval: (run: () => void, ms: number) => number;
  clearInterval: (id: number) => void;
}

/** The automatic checks: one after 15 seconds, then every 6 hours. Returns the function that stops both. */
export function scheduleChecks(check: () => void, timers: Timers): () => void {
  let every: number | null = null;
  const first = timers.setTimeout(() => {
    check();
    every = timers.setInterval(check, CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
  return () => {
    timers.clearTimeout(first);
    if (every !== null) timers.clearInterval(every);
  };
}
