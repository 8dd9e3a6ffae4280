// Merchant similarity: Qdrant collections of merchant and transaction embeddings.

import type { DemoDataSet } from "../dataSet";
import { tableReport } from "./tables";

const vectors = (dimensions: string, distance: string) =>
  ({
    ...(tableReport(
      ["name", "kind", "dimensions", "distance", "on_disk", "configuration"],
      [["(default)", "dense", dimensions, distance, "false", JSON.stringify({ size: Number(dimensions), distance, on_disk: false })]],
    ) as object),
    hnsw_config: { m: 16, ef_construct: 100, full_scan_threshold: 10000, max_indexing_threads: 0, on_disk: false },
    quantization_config: null,
  }) as DemoDataSet["payloads"][string];

export const qdrant: DemoDataSet = {
  server: { engine: "qdrant", flavor: "Qdrant", version: "1.12.4" },
  views: [
    { id: "overview", title: "Overview" },
    { id: "collections", title: "Collections" },
    { id: "vectors", title: "Vectors" },
    { id: "indexes", title: "Payload indexes" },
    { id: "points", title: "Points" },
    { id: "cluster", title: "Cluster" },
    { id: "console", title: "Query console" },
  ],
  payloads: {
    overview: {
      collections: 3,
      collections_partial: false,
      inspected_collections: 3,
      catalog_partial: false,
      // Counts are decimal texts: a collection may hold more points than a double counts exactly.
      points: "1284113",
      indexed_vectors: "1279870",
      latency_ms: 3.1,
      scope: null,
      table: tableReport(
        ["collection", "status", "points", "indexed_vectors", "segments", "optimizer_status"],
        [
          ["merchant_profiles", "green", "41218", "41218", "4", "ok"],
          ["transaction_embeddings", "yellow", "1230775", "1226532", "12", "indexing"],
          ["fraud_patterns", "green", "12120", "12120", "2", "ok"],
        ],
      ),
      warnings: [],
      insights: [],
    },
    cluster: tableReport(
      ["property", "value"],
      [
        ["status", "enabled"],
        ["peer_id", "5813944081624722"],
        ["peers", "3"],
        ["raft_info.term", "12"],
        ["raft_info.commit", "48211"],
        ["raft_info.role", "Follower"],
      ],
    ),
    collections: { collections: [{ name: "merchant_profiles" }, { name: "transaction_embeddings" }, { name: "fraud_patterns" }], truncated: false, scoped: false, left_out: 0, warnings: [] },
  },
  vectors_by_collection: {
    merchant_profiles: vectors("384", "Cosine"),
    transaction_embeddings: vectors("768", "Dot"),
    fraud_patterns: vectors("384", "Cosine"),
  },
  indexes_by_collection: {
    merchant_profiles: tableReport(
      ["field", "type", "indexed_points", "parameters"],
      [
        ["country", "keyword", "41218", null],
        ["mcc", "keyword", "41218", null],
        ["risk_score", "float", "41218", '{"type":"float","range":true}'],
      ],
    ),
    transaction_embeddings: tableReport(["field", "type", "indexed_points", "parameters"], [["merchant_id", "keyword", "1230775", null]]),
    fraud_patterns: tableReport(["field", "type", "indexed_points", "parameters"], []),
  },
  points_by_collection: {
    merchant_profiles: tableReport(
      ["id", "payload"],
      [
        ["1f0c3a52-9d41-4b7e-8a21-3c5e7f9a1b01", '{"merchant_id":"M-10400","country":"DE","mcc":"5411","risk_score":0.12}'],
        ["2a1d4b63-0e52-4c8f-9b32-4d6f8a0b2c02", '{"merchant_id":"M-10401","country":"FR","mcc":"5812","risk_score":0.47}'],
        ["3b2e5c74-1f63-4d9a-8c43-5e7a9b1c3d03", '{"merchant_id":"M-10402","country":"NL","mcc":"5999","risk_score":0.81}'],
      ],
      { next_page_offset: null },
    ),
  },
  console: {
    statements: [
      {
        columns: ["id", "score", "payload", "vector"],
        rows: [
          ["3b2e5c74-1f63-4d9a-8c43-5e7a9b1c3d03", "0.9731", '{"merchant_id":"M-10402","country":"NL","risk_score":0.81}', null],
          ["8c7f0a25-6b14-4e3f-9d98-0b2c4e6f8a08", "0.9412", '{"merchant_id":"M-10477","country":"NL","risk_score":0.77}', null],
          ["5d4a7e96-3b85-4f1c-8e65-7a9c1d3e5f05", "0.9108", '{"merchant_id":"M-10531","country":"BE","risk_score":0.69}', null],
        ],
        row_count: 3,
        truncated: false,
        next_page_offset: null,
      },
    ],
    error: null,
    read_only: true,
    duration_ms: 6.2,
    next_page_offset: null,
  },
};
