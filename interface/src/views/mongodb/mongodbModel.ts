// The MongoDB screens' rules: the JSON filter, the collection picker's
// choice, paging and the document list's heading.

import type { JsonValue } from "../../backend/types";
import { flag, isObject, listOf, numberOrNull, objectOf, recordsOf, textOf, textOrNull, type JsonObject } from "../../connection/reportFields";

export const PAGE = 50;
/** Paging stops here; a filter is the way further in. */
export const MAX_SKIP = 1000000;

export type FilterOutcome = { filter: JsonObject } | { error: string };

/** The filter text as a JSON object, or the reason it is refused. */
export function parseFilter(text: string): FilterOutcome {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (failure) {
    return { error: failure instanceof Error ? failure.message : String(failure) };
  }
  return isObject(value as JsonValue) ? { filter: value as JsonObject } : { error: "Use a JSON filter object" };
}

/** The chosen collection if it is still listed, else the first listed, else none. */
export function pickedCollection(names: readonly string[], chosen: string | null): string | null {
  if (chosen !== null && names.includes(chosen)) return chosen;
  return names[0] ?? null;
}

export function previousSkip(skip: number): number {
  return Math.max(0, skip - PAGE);
}

export function canPageForward(skip: number, truncated: boolean): boolean {
  return truncated && skip < MAX_SKIP;
}

export type DocumentView = "documents" | "indexes" | "operations";

/** The document list's header: the range shown for documents, fixed titles otherwise. */
export function listTitle(view: DocumentView, skip: number, count: number): string {
  if (view === "indexes") return "Index definitions";
  if (view === "operations") return "Current operations";
  return count > 0 ? `Documents ${(skip + 1).toLocaleString("en-US")}–${(skip + count).toLocaleString("en-US")}` : "Documents";
}

export interface Collection {
  name: string;
  kind: string;
  documents: number | null;
  storage_bytes: number | null;
  indexes: number | null;
  index_bytes: number | null;
  warning: string | null;
}

export function readCollections(value: JsonValue | undefined): { collections: Collection[]; truncated: boolean } {
  const report = objectOf(value);
  return {
    collections: recordsOf(report, "collections", (row) => ({
      name: textOf(row, "name"),
      kind: textOf(row, "kind"),
      documents: numberOrNull(row, "documents"),
      storage_bytes: numberOrNull(row, "storage_bytes"),
      indexes: numberOrNull(row, "indexes"),
      index_bytes: numberOrNull(row, "index_bytes"),
      warning: textOrNull(row, "warning"),
    })),
    truncated: flag(report, "truncated"),
  };
}

export function filterCollections(collections: readonly Collection[], filter: string): Collection[] {
  const needle = filter.toLowerCase();
  return collections.filter((collection) => collection.name.toLowerCase().includes(needle));
}

export function readDocumentList(value: JsonValue | undefined) {
  const report = objectOf(value);
  return {
    documents: listOf(report, "documents"),
    truncated: flag(report, "truncated"),
    duration_ms: numberOrNull(report, "duration_ms") ?? undefined,
    scope: textOrNull(report, "scope") ?? undefined,
  };
}
