// The Qdrant screens' reports as the interface reads them, the collection
// picker's choice, the page-cursor stack of points and the notes of its views.

import type { JsonValue } from "../../backend/types";
import type { TableReport } from "../../connection/genericTable";
import { readTableReport } from "../../connection/genericTable";
import { isObject, listOf, numberOrNull, objectOf, textOf, textOrNull, textsOf } from "../../connection/reportFields";
import { MISSING, formatNumber } from "../../format/format";
import { bigInteger } from "../../model/dashboard";

export interface QdrantOverview {
  collections: number | null;
  collections_partial: boolean;
  scope: string | null;
  points: JsonValue | undefined;
  indexed_vectors: JsonValue | undefined;
  inspected_collections: number | null;
  latency_ms: number | null;
  table: TableReport;
  catalog_partial: boolean;
  warnings: string[];
}

export function readOverview(value: JsonValue | undefined): QdrantOverview {
  const report = objectOf(value);
  return {
    collections: numberOrNull(report, "collections"),
    collections_partial: report["collections_partial"] === true,
    scope: textOrNull(report, "scope"),
    points: report["points"],
    indexed_vectors: report["indexed_vectors"],
    inspected_collections: numberOrNull(report, "inspected_collections"),
    latency_ms: numberOrNull(report, "latency_ms"),
    table: readTableReport(report["table"]),
    catalog_partial: report["catalog_partial"] === true,
    warnings: textsOf(report, "warnings"),
  };
}

/** The overview's cards and facts, "—" where a value is missing. */
export function overviewFigures(overview: QdrantOverview) {
  return {
    collections:
      overview.collections === null ? MISSING : `${formatNumber(overview.collections)}${overview.collections_partial ? "+" : ""}`,
    collectionsSub: overview.scope === null ? "visible to this API key" : "connection scoped to one collection",
    // Counts arrive as decimal text when they may pass what a double holds exactly.
    points: bigInteger(overview.points),
    pointsSub: `metadata for ${formatNumber(overview.inspected_collections)} inspected collections`,
    indexedVectors: bigInteger(overview.indexed_vectors),
    roundTrip: overview.latency_ms === null ? MISSING : overview.latency_ms.toFixed(1),
    scopeFact: overview.scope ?? "Visible collections",
  };
}

export interface CollectionList {
  names: string[];
  truncated: boolean;
  scoped: boolean;
  /** Why collections the server holds are not listed (names no request can carry). */
  warnings: string[];
}

export function readCollections(value: JsonValue | undefined): CollectionList {
  const report = objectOf(value);
  return {
    names: listOf(report, "collections")
      .filter(isObject)
      .map((collection) => textOf(collection, "name"))
      .filter((name) => name !== ""),
    truncated: report["truncated"] === true,
    scoped: report["scoped"] === true,
    warnings: textsOf(report, "warnings"),
  };
}

/** The collections screen's table: one column, one row per name. */
export function collectionsTable(list: CollectionList): TableReport {
  return {
    columns: ["collection"],
    rows: list.names.map((name) => [name]),
    row_count: list.names.length,
    truncated: list.truncated,
    warnings: list.warnings,
  };
}

/** The chosen collection while it is listed, else the first listed one. */
export function chosenCollection(chosen: string | null, names: readonly string[]): string | null {
  return chosen !== null && names.includes(chosen) ? chosen : (names[0] ?? null);
}

/** A stack of page cursors; the first page has none. */
export type CursorStack = readonly JsonValue[];

export const FIRST_PAGE: CursorStack = [null];

export const pushCursor = (stack: CursorStack, next: JsonValue): CursorStack => [...stack, next];
export const popCursor = (stack: CursorStack): CursorStack => (stack.length > 1 ? stack.slice(0, -1) : stack);

/** The parameters of a per-collection view: the collection, and the cursor after the first page. */
export function collectionParams(collection: string, stack: CursorStack): { [key: string]: JsonValue } {
  const cursor = stack[stack.length - 1] ?? null;
  return cursor === null ? { collection } : { collection, cursor };
}

/** The offset of the next page, or null on the last one. */
export function nextPageOffset(report: { readonly [key: string]: JsonValue }): JsonValue {
  return report["next_page_offset"] ?? null;
}

/** The vectors view's collection settings, as the collapsible block shows them. */
export function collectionSettingsText(report: { readonly [key: string]: JsonValue }): string {
  return JSON.stringify({ hnsw: report["hnsw_config"] ?? null, quantization: report["quantization_config"] ?? null }, null, 2);
}

interface ViewText {
  title: string;
  note?: string;
}

const VIEWS: Readonly<Record<string, ViewText>> = {
  vectors: {
    title: "Vector configuration",
    note: "Named dense and sparse vectors. NULL means the setting is not explicitly reported; collection defaults may apply.",
  },
  indexes: {
    title: "Payload indexes",
    note: "Indexed payload fields reported by Qdrant. An empty list means this collection has no payload indexes.",
  },
  points: {
    title: "Points",
    note: "Up to 100 points per page. Payload is shown as JSON; vectors are omitted. Use Query console for filtered search or retrieval with vectors.",
  },
};

/** A per-collection view's title and note; an unknown view is its own title without a note. */
export function viewText(view: string): ViewText {
  return VIEWS[view] ?? { title: view };
}
