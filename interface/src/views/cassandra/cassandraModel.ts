// The Cassandra screens' reports as the interface reads them, and the titles
// and notes of its table views.

import type { JsonValue } from "../../backend/types";
import { flag, numberOrNull, objectOf, textOrNull, textsOf } from "../../connection/reportFields";
import { MISSING, formatNumber } from "../../format/format";

export interface CassandraNode {
  cluster_name: string | null;
  data_center: string | null;
  rack: string | null;
  cql_version: string | null;
}

export interface CassandraOverview {
  node: CassandraNode;
  latency_ms: number | null;
  keyspaces: number | null;
  tables: number | null;
  keyspace: string | null;
  topology_entries: number | null;
  topology_partial: boolean;
  catalog_partial: boolean;
  warnings: string[];
}

export function readOverview(value: JsonValue | undefined): CassandraOverview {
  const report = objectOf(value);
  const node = objectOf(report["node"]);
  return {
    node: {
      cluster_name: textOrNull(node, "cluster_name"),
      data_center: textOrNull(node, "data_center"),
      rack: textOrNull(node, "rack"),
      cql_version: textOrNull(node, "cql_version"),
    },
    latency_ms: numberOrNull(report, "latency_ms"),
    keyspaces: numberOrNull(report, "keyspaces"),
    tables: numberOrNull(report, "tables"),
    keyspace: textOrNull(report, "keyspace"),
    topology_entries: numberOrNull(report, "topology_entries"),
    topology_partial: flag(report, "topology_partial"),
    catalog_partial: flag(report, "catalog_partial"),
    warnings: textsOf(report, "warnings"),
  };
}

/** The overview's title, cards and facts, "—" where a value is missing. */
export function overviewFigures(overview: CassandraOverview) {
  const { node } = overview;
  return {
    // A blank cluster name says as little as none.
    title: node.cluster_name !== null && node.cluster_name.trim() !== "" ? node.cluster_name : "Cassandra",
    roundTrip: overview.latency_ms === null ? MISSING : overview.latency_ms.toFixed(1),
    keyspaces: formatNumber(overview.keyspaces),
    tables: formatNumber(overview.tables),
    tablesSub: overview.keyspace ?? "all visible keyspaces",
    topology:
      overview.topology_entries === null
        ? MISSING
        : `${formatNumber(overview.topology_entries)}${overview.topology_partial ? "+" : ""}`,
    dataCenter: node.data_center ?? MISSING,
    rack: node.rack ?? MISSING,
    cql: node.cql_version ?? MISSING,
  };
}

interface TableViewText {
  title: string;
  note?: string;
}

const TABLE_VIEWS: Readonly<Record<string, TableViewText>> = {
  topology: {
    title: "Reported topology",
    note: "Topology is reported by the connected node; peers are not contacted or checked for health.",
  },
  keyspaces: {
    title: "Keyspaces",
    note: "Replication settings from system_schema. Only metadata visible to this account is shown.",
  },
  tables: {
    title: "Tables",
    note: "Tables in the configured keyspace, or the visible catalog when no keyspace is set.",
  },
  columns: { title: "Columns", note: "Partition keys, clustering columns and CQL types from schema metadata." },
  indexes: { title: "Secondary indexes", note: "Secondary index definitions. Primary keys are shown under Columns." },
  estimates: {
    title: "Partition estimates",
    note: "Local size estimates can lag behind writes and compaction. These are not exact row counts. Mean partition size is in bytes.",
  },
  compactions: {
    title: "Compaction history",
    note: "Recent compactions on this node across keyspaces. Input and output sizes are in bytes.",
  },
};

/** A table view's title and note; an unknown view is its own title without a note. */
export function tableViewText(view: string): TableViewText {
  return TABLE_VIEWS[view] ?? { title: view };
}
