// Risk intelligence: the local vector store of fraud-pattern embeddings.

import type { DemoDataSet } from "../dataSet";

const collection = (name: string, dim: number, metric: string, quantization: string, live: number, deleted: number, layers: number[]) => ({
  name,
  dim,
  metric,
  quantization,
  m: 16,
  ef_construction: 200,
  ef_search: 64,
  live,
  deleted,
  avg_degree: 21.4,
  unreachable: 0,
  nodes_per_layer: layers,
  // int8 keeps one scale per vector next to its bytes.
  vector_bytes: live * (quantization === "f32" ? dim * 4 : dim + 4),
  graph_bytes: live * 152,
  metadata_bytes: live * 96,
});

// The store's identity, its write sequence and the generation of the open file, as the engine reports it.
const REVISION = "9c41e07b2d5a4f18b3e6a0d27f8c5e19:4182:1";

const overview = {
  vectors: 8012,
  deleted: 214,
  file_bytes: 11436032,
  modified_seconds: 3600,
  format_version: 2,
  memory_bytes: 18874368,
  path: "~/data/risk-intelligence.tvec",
  revision: REVISION,
  collections: [collection("fraud_patterns", 384, "cosine", "f32", 6120, 180, [6120, 388, 24, 2]), collection("merchant_descriptors", 256, "dot", "int8", 1892, 34, [1892, 117, 7])],
  insights: [],
};

const recall = (collection: string, points: [number, number, number, number][]) => ({
  revision: REVISION,
  collection,
  ef_search: 64,
  k: 10,
  sample: 200,
  exact_p50_ms: 3.8,
  points: points.map(([ef, value, p50, p95]) => ({ ef, recall: value, p50_ms: p50, p95_ms: p95 })),
});

export const vector: DemoDataSet = {
  server: { engine: "vector", flavor: "Tavolk Vector", version: "formats 1–2" },
  views: [
    { id: "overview", title: "Overview" },
    { id: "index", title: "Index" },
    { id: "recall", title: "Recall" },
  ],
  payloads: {
    overview,
    index: overview,
    recall: recall("fraud_patterns", [
      [16, 0.874, 0.21, 0.38],
      [32, 0.931, 0.33, 0.55],
      [64, 0.968, 0.52, 0.84],
      [128, 0.989, 0.91, 1.32],
      [256, 0.997, 1.64, 2.41],
    ]),
  },
  recalls: {
    merchant_descriptors: recall("merchant_descriptors", [
      [16, 0.902, 0.12, 0.22],
      [32, 0.951, 0.19, 0.31],
      [64, 0.981, 0.3, 0.47],
      [128, 0.994, 0.52, 0.8],
      [256, 0.999, 0.95, 1.41],
    ]),
  },
  console: null,
};
