// The server flavour of each connection's last successful connect ("Valkey",
// "MariaDB" ...), kept under "tavolk.flavors" so the right mark shows before
// the next connect.

import { StorageKey, readStoredText, writeStoredText } from "../state/localState";

export type FlavorMap = Record<string, string>;

/** The stored map; unreadable or misshapen data counts as empty, a non-text entry as absent. */
export function readFlavors(storage: Storage): FlavorMap {
  let parsed: unknown;
  try {
    parsed = JSON.parse(readStoredText(storage, StorageKey.flavors) ?? "{}");
  } catch {
    return {};
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
  const flavors: FlavorMap = {};
  for (const [id, flavor] of Object.entries(parsed)) {
    if (typeof flavor === "string") flavors[id] = flavor;
  }
  return flavors;
}

/** Merges one connection's flavour into the stored map; a failed write is dropped. */
export function storeFlavor(storage: Storage, id: string, flavor: string): void {
  writeStoredText(storage, StorageKey.flavors, JSON.stringify({ ...readFlavors(storage), [id]: flavor }));
}
