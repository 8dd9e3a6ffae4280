// Merchant search: the OpenSearch cluster behind risk analysts' event search.

import type { DemoDataSet } from "../dataSet";
import { tableReport } from "./tables";

const events = Array.from({ length: 12 }, (_, i) => [
  "merchant-events",
  `evt-${20261217000 + i}`,
  null,
  JSON.stringify({ merchant_id: `M-${10400 + i * 3}`, type: ["payment.captured", "payment.refunded", "payout.sent"][i % 3], amount_minor: 1200 + i * 350, currency: "EUR", at: `2026-12-17T09:${String(10 + i).padStart(2, "0")}:00Z` }),
]);

export const opensearch: DemoDataSet = {
  server: { engine: "opensearch", flavor: "OpenSearch", version: "2.17.1" },
  views: [
    { id: "overview", title: "Overview" },
    { id: "indices", title: "Indices" },
    { id: "mappings", title: "Mappings" },
    { id: "documents", title: "Documents" },
    { id: "shards", title: "Shards" },
    { id: "nodes", title: "Nodes" },
    { id: "access", title: "Access & limits" },
    { id: "console", title: "Search console" },
  ],
  payloads: {
    overview: {
      health: {
        cluster_name: "merchant-search",
        status: "yellow",
        timed_out: false,
        number_of_nodes: 3,
        number_of_data_nodes: 3,
        discovered_master: true,
        discovered_cluster_manager: true,
        active_primary_shards: 11,
        active_shards: 22,
        relocating_shards: 0,
        initializing_shards: 0,
        unassigned_shards: 2,
        delayed_unassigned_shards: 0,
        number_of_pending_tasks: 0,
        number_of_in_flight_fetch: 0,
        task_max_waiting_in_queue_millis: 0,
        active_shards_percent_as_number: 91.66666666666666,
      },
      indices: 4,
      indices_partial: false,
      scope: null,
      warnings: [],
      insights: [
        {
          rule: "opensearch.cluster_health",
          severity: "warning",
          title: "Some replica shards are unassigned",
          detail: "Inspect shard allocation. A single-node demo with replicas can be yellow; red can make data unavailable.",
          evidence: [
            ["status", '"yellow"'],
            ["unassigned shards", "2"],
          ],
          view: "shards",
        },
      ],
    },
    indices: tableReport(
      ["index", "health", "status", "docs.count", "store.size", "pri", "rep"],
      [
        ["merchant-events", "green", "open", "18233120", "7516192768", "3", "1"],
        ["merchant-profiles", "green", "open", "41218", "98566144", "1", "1"],
        ["disputes", "yellow", "open", "6890", "12582912", "1", "2"],
        ["audit-log", "green", "open", "1204331", "402653184", "2", "1"],
      ],
      { names: ["merchant-events", "merchant-profiles", "disputes", "audit-log"], scope: null },
    ),
    nodes: tableReport(
      ["name", "version", "node.role", "master", "cpu", "heap.percent", "ram.percent"],
      [
        ["search-eu-1", "2.17.1", "dimr", "*", "14", "61", "88"],
        ["search-eu-2", "2.17.1", "dimr", "-", "11", "57", "86"],
        ["search-eu-3", "2.17.1", "dimr", "-", "9", "49", "84"],
      ],
    ),
    access: {
      write_access: "unknown",
      roles: ["readall", "risk_analyst"],
      evidence: [],
      notes: [
        "Safe Mode limits requests sent by Tavolk. It does not revoke database permissions. Use a dedicated account with read-only grants.",
        "Write privileges could not be ruled out. Role visibility, custom action groups, aliases and external authorization can prevent a complete check; ask your administrator to verify grants.",
      ],
    },
  },
  mappings_by_index: {
    "merchant-events": tableReport(
      ["index", "field", "type", "details"],
      [
        ["merchant-events", "amount_minor", "long", '{"type":"long"}'],
        ["merchant-events", "at", "date", '{"type":"date"}'],
        ["merchant-events", "currency", "keyword", '{"type":"keyword"}'],
        ["merchant-events", "description", "text", '{"type":"text"}'],
        ["merchant-events", "description.keyword", "keyword", '{"type":"keyword","ignore_above":256}'],
        ["merchant-events", "merchant_id", "keyword", '{"type":"keyword"}'],
        ["merchant-events", "type", "keyword", '{"type":"keyword"}'],
      ],
    ),
  },
  documents_by_index: {
    "merchant-events": tableReport(["index", "id", "score", "document"], events, { has_more: false, total: "18233120", total_relation: "eq", warnings: [], took_ms: 4 }),
  },
  shards_by_index: {
    "merchant-events": tableReport(
      ["index", "shard", "prirep", "state", "docs", "store", "node"],
      [
        ["merchant-events", "0", "p", "STARTED", "6077710", "2505397589", "search-eu-1"],
        ["merchant-events", "0", "r", "STARTED", "6077710", "2505397589", "search-eu-2"],
        ["merchant-events", "1", "p", "STARTED", "6077705", "2505391002", "search-eu-2"],
        ["merchant-events", "1", "r", "STARTED", "6077705", "2505391002", "search-eu-3"],
        ["merchant-events", "2", "p", "STARTED", "6077705", "2505404177", "search-eu-3"],
        ["merchant-events", "2", "r", "UNASSIGNED", null, null, null],
      ],
    ),
  },
  console: {
    statements: [
      {
        columns: ["index", "id", "score", "document"],
        rows: events.slice(0, 5).map(([index, id, , source]) => [index ?? null, id ?? null, "1.0", source ?? null]),
        row_count: 5,
        truncated: false,
        has_more: true,
        total: "18233120",
        total_relation: "eq",
        warnings: [],
        took_ms: 6,
      },
    ],
    error: null,
    read_only: true,
    duration_ms: 7.4,
  },
};
