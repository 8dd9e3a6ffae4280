// The console's local storage (the per-connection draft and the older
// per-connection history list) and the pure rules of the query library:
// which entries a console shows, the list filters and history browsing.

import type { ConnectionConfig, QueryHistory, QueryLibrary, SavedQuery } from "../backend/types";
import { StorageKey, readStoredText, writeStoredText } from "../state/localState";

export const draftKey = (connectionId: string) => StorageKey.consoleDraftPrefix + connectionId;
export const legacyHistoryKey = (connectionId: string) => StorageKey.consoleHistoryPrefix + connectionId;

/** The stored draft of a connection, or "" when absent or not a JSON text. */
export function readDraft(storage: Storage, connectionId: string): string {
  const stored = readStoredText(storage, draftKey(connectionId));
  if (stored === null) return "";
  try {
    const parsed: unknown = JSON.parse(stored);
    return typeof parsed === "string" ? parsed : "";
  } catch {
    return "";
  }
}

/** Stores the draft as a JSON text; a failed write is dropped. */
export function writeDraft(storage: Storage, connectionId: string, text: string): void {
  writeStoredText(storage, draftKey(connectionId), JSON.stringify(text));
}

/**
 * The inputs of the older local history list when it holds a non-empty JSON
 * array (its text entries only), else null: nothing to import.
 */
export function readLegacyHistory(storage: Storage, connectionId: string): string[] | null {
  const stored = readStoredText(storage, legacyHistoryKey(connectionId));
  if (stored === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || parsed.length === 0) return null;
  return parsed.filter((entry): entry is string => typeof entry === "string");
}

/** Removes the older history list; a storage that refuses is ignored. */
export function removeLegacyHistory(storage: Storage, connectionId: string): void {
  try {
    storage.removeItem(legacyHistoryKey(connectionId));
  } catch {
    // The entries are in the back end now; a second import would only repeat them.
  }
}

/** This connection's history entries, newest first as the library keeps them. */
export function connectionHistory(library: QueryLibrary | null, connectionId: string): QueryHistory[] {
  return (library?.history ?? []).filter((entry) => entry.connection_id === connectionId);
}

/** The saved queries of the connection's engine that are shared or belong to it. */
export function connectionSaved(
  library: QueryLibrary | null,
  config: Pick<ConnectionConfig, "id" | "engine">,
): SavedQuery[] {
  return (library?.saved ?? []).filter(
    (query) =>
      query.engine === config.engine && (query.connection_id === null || query.connection_id === config.id),
  );
}

const containsText = (haystack: string, needle: string) => haystack.toLowerCase().includes(needle.toLowerCase());

export function filterHistory(entries: readonly QueryHistory[], search: string): QueryHistory[] {
  return entries.filter((entry) => containsText(entry.input, search));
}

export function filterSaved(queries: readonly SavedQuery[], search: string): SavedQuery[] {
  return queries.filter((query) => containsText(`${query.name} ${query.input}`, search));
}

/**
 * The history cursor after Ctrl+Up ("older") or Ctrl+Down ("newer"): it stays
 * between -1 (not browsing) and the oldest of `count` entries.
 */
export function stepHistory(cursor: number, direction: "older" | "newer", count: number): number {
  const next = direction === "older" ? cursor + 1 : cursor - 1;
  return Math.max(-1, Math.min(count - 1, next));
}
