// What the interface keeps in the web view's local storage, and the part of it
// (the interface state) that travels with settings backups.

import type { WebviewState } from "../backend/types";

export const StorageKey = {
  settings: "tavolk.settings",
  flavors: "tavolk.flavors",
  groupBy: "tavolk.group-by",
  consoleDraftPrefix: "tavolk.console.draft.",
  consoleHistoryPrefix: "tavolk.console.history.",
  recoveryGeneration: "tavolk.recovery.generation",
  demoGroups: "tavolk.demo.groups",
  demoQueries: "tavolk.demo.queries",
} as const;

export const UNSUPPORTED_RESTORED_SETTING = "Unsupported restored interface setting.";

/**
 * True for the keys that belong to the interface state. The recovery token and
 * the demo keys stay out: they describe this page, not the user's profile.
 */
export function isInterfaceStateKey(key: string): boolean {
  return (
    key === StorageKey.settings ||
    key === StorageKey.flavors ||
    key === StorageKey.groupBy ||
    key.startsWith(StorageKey.consoleDraftPrefix) ||
    key.startsWith(StorageKey.consoleHistoryPrefix)
  );
}

function interfaceStateKeys(storage: Storage): string[] {
  const keys: string[] = [];
  for (let index = 0; index < storage.length; index += 1) {
    const key = storage.key(index);
    if (key !== null && isInterfaceStateKey(key)) keys.push(key);
  }
  return keys.sort();
}

/** Every present interface-state entry, in key order. */
export function collectInterfaceState(storage: Storage): WebviewState {
  const values: Record<string, string> = {};
  for (const key of interfaceStateKeys(storage)) {
    const value = storage.getItem(key);
    if (value !== null) values[key] = value;
  }
  return { values };
}

/** Reads a key, treating an unreadable storage as an absent value. */
export function readStoredText(storage: Storage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a key; a failed write is dropped, as everywhere outside restoring. */
export function writeStoredText(storage: Storage, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // Full or unavailable storage only costs persistence; this run keeps going.
  }
}

function replaceInterfaceState(storage: Storage, values: Record<string, string>): void {
  for (const key of interfaceStateKeys(storage)) storage.removeItem(key);
  for (const [key, value] of Object.entries(values)) storage.setItem(key, value);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * Replaces the interface state with a restored one. A restored profile never
 * connects anything by itself at the next launch, so its settings get
 * autoConnect "none". Throws "Unsupported restored interface setting." without
 * touching storage when a key is foreign; when writing fails part way, puts the
 * previous state back (best effort) and throws the first failure.
 */
export function applyRestoredInterfaceState(restored: WebviewState, storage: Storage): void {
  const entries = Object.entries(restored.values);
  if (entries.some(([key]) => !isInterfaceStateKey(key))) {
    throw new Error(UNSUPPORTED_RESTORED_SETTING);
  }

  const snapshot = collectInterfaceState(storage).values;

  const next: Record<string, string> = Object.fromEntries(entries);
  let settings: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(next[StorageKey.settings] ?? "{}");
    if (isPlainObject(parsed)) settings = parsed;
  } catch {
    // Unreadable restored settings start from the defaults.
  }
  next[StorageKey.settings] = JSON.stringify({ ...settings, autoConnect: "none" });

  try {
    replaceInterfaceState(storage, next);
  } catch (failure) {
    try {
      replaceInterfaceState(storage, snapshot);
    } catch {
      // The first failure is the one worth reporting.
    }
    throw failure;
  }
}
