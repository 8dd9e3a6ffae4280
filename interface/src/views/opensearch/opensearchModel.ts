// The OpenSearch screens' reports as the interface reads them, the notes of
// its table views, and the rules of the index picker and document paging.

import type { JsonValue } from "../../backend/types";
import { insightsOf, isObject, numberOrNull, objectOf, textOrNull, textsOf } from "../../connection/reportFields";
import { groupDecimal } from "../../console/consoleOutput";
import { MISSING, formatNumber } from "../../format/format";
import type { Insight } from "../../model/dashboard";

export interface ClusterHealth {
  status: string | null;
  cluster_name: string | null;
  number_of_nodes: number | null;
  unassigned_shards: number | null;
}

export interface OpenSearchOverview {
  health: ClusterHealth | null;
  indices: number | null;
  indices_partial: boolean;
  scope: string | null;
  insights: Insight[];
  warnings: string[];
}

export function readOverview(value: JsonValue | undefined): OpenSearchOverview {
  const report = objectOf(value);
  const health = report["health"];
  return {
    health: isObject(health)
      ? {
          status: textOrNull(health, "status"),
          cluster_name: textOrNull(health, "cluster_name"),
          number_of_nodes: numberOrNull(health, "number_of_nodes"),
          unassigned_shards: numberOrNull(health, "unassigned_shards"),
        }
      : null,
    indices: numberOrNull(report, "indices"),
    indices_partial: report["indices_partial"] === true,
    scope: textOrNull(report, "scope"),
    insights: insightsOf(report),
    warnings: textsOf(report, "warnings"),
  };
}

/** The overview's cards and facts, "—" where a value is missing. */
export function overviewFigures(overview: OpenSearchOverview) {
  const { health } = overview;
  return {
    health: health === null ? "Unavailable" : (health.status ?? MISSING),
    healthSub: health === null ? "requires cluster monitoring permission" : (health.cluster_name ?? MISSING),
    nodes: formatNumber(health?.number_of_nodes),
    indices: overview.indices === null ? MISSING : `${formatNumber(overview.indices)}${overview.indices_partial ? "+" : ""}`,
    indicesSub: overview.scope ?? "open, non-system indices",
    unassigned: formatNumber(health?.unassigned_shards),
    scopeFact: overview.scope ?? "Choose an index for each search",
  };
}

export interface IndexList {
  names: string[];
  truncated: boolean;
}

export function readIndexList(value: JsonValue | undefined): IndexList {
  const report = objectOf(value);
  return { names: textsOf(report, "names"), truncated: report["truncated"] === true };
}

/** The connection's index scope: its database setting, when it names one. */
export function indexScope(database: string | null | undefined): string | null {
  const scope = database?.trim() ?? "";
  return scope === "" ? null : scope;
}

/** The index a per-index screen shows: the scope, else the one opened, else the first listed. */
export function indexInUse(scope: string | null, opened: string | null, names: readonly string[]): string | null {
  return scope ?? opened ?? names[0] ?? null;
}

export const PAGE_SIZE = 50;

export interface DocumentsPage {
  total: string | null;
  total_relation: string | null;
  has_more: boolean;
}

export function readDocumentsPage(value: JsonValue | undefined): DocumentsPage {
  const report = objectOf(value);
  const total = report["total"];
  return {
    // The total is a decimal text; a plain number is read the same way.
    total: typeof total === "string" ? total : typeof total === "number" && Number.isFinite(total) ? String(total) : null,
    total_relation: textOrNull(report, "total_relation"),
    has_more: report["has_more"] === true,
  };
}

/** "Page 3 · 10,000+ matching documents", or just the page when no total came. */
export function pageLine(from: number, page: DocumentsPage): string {
  const number = `Page ${Math.floor(from / PAGE_SIZE) + 1}`;
  if (page.total === null) return number;
  return `${number} · ${groupDecimal(page.total)}${page.total_relation === "gte" ? "+" : ""} matching documents`;
}

export const previousFrom = (from: number) => Math.max(0, from - PAGE_SIZE);
export const nextFrom = (from: number) => from + PAGE_SIZE;

interface ViewText {
  title: string;
  note?: string;
}

const VIEWS: Readonly<Record<string, ViewText>> = {
  indices: {
    title: "Indices",
    note: "Open indices visible to this account. Sizes are bytes; document counts come from index statistics and can include nested documents.",
  },
  nodes: {
    title: "Nodes",
    note: "Cluster nodes reported by this endpoint; no additional node connections are opened. Monitoring permissions are required.",
  },
  documents: {
    title: "Documents",
    note: "50 documents per page; no background search. Pages can change as the index updates. Use Search console for filters and field selection.",
  },
  mappings: { title: "Mappings", note: "Field mappings, including nested fields, multi-fields and vector configuration." },
  shards: {
    title: "Shards",
    note: "Primary and replica shard state. Sizes are bytes. Requires index monitoring permissions.",
  },
};

/** A view's title and note; an unknown view is its own title without a note. */
export function viewText(view: string): ViewText {
  return VIEWS[view] ?? { title: view };
}

/** The views that work on one index at a time. */
export const isIndexView = (view: string) => view === "mappings" || view === "documents" || view === "shards";
