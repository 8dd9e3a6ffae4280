// The vector store screens' reports as the interface reads them, and their
// rules: deleted shares, graph warnings, the recall screen's choices and the
// recall chart's geometry.

import type { JsonValue } from "../../backend/types";
import { insightsOf, numberOf, numberOrNull, numbersOf, objectOf, recordsOf, textOf, textOrNull } from "../../connection/reportFields";
import type { Insight } from "../../model/dashboard";

export interface VectorCollection {
  name: string;
  dim: number;
  metric: string;
  quantization: string;
  m: number;
  ef_construction: number;
  ef_search: number;
  live: number;
  deleted: number;
  avg_degree: number;
  unreachable: number;
  nodes_per_layer: number[];
  vector_bytes: number;
  graph_bytes: number;
  metadata_bytes: number;
}

function readCollection(row: Parameters<Parameters<typeof recordsOf>[2]>[0]): VectorCollection {
  return {
    name: textOf(row, "name"),
    dim: numberOf(row, "dim"),
    metric: textOf(row, "metric"),
    // No quantization means full 32-bit floats.
    quantization: textOrNull(row, "quantization") ?? "f32",
    m: numberOf(row, "m"),
    ef_construction: numberOf(row, "ef_construction"),
    ef_search: numberOf(row, "ef_search"),
    live: numberOf(row, "live"),
    deleted: numberOf(row, "deleted"),
    avg_degree: numberOf(row, "avg_degree"),
    unreachable: numberOf(row, "unreachable"),
    nodes_per_layer: numbersOf(row, "nodes_per_layer"),
    vector_bytes: numberOf(row, "vector_bytes"),
    graph_bytes: numberOf(row, "graph_bytes"),
    metadata_bytes: numberOf(row, "metadata_bytes"),
  };
}

export interface VectorOverview {
  vectors: number;
  deleted: number;
  file_bytes: number | null;
  modified_seconds: number | null;
  format_version: string;
  memory_bytes: number | null;
  path: string;
  revision: JsonValue;
  collections: VectorCollection[];
  insights: Insight[];
}

export function readOverview(value: JsonValue | undefined): VectorOverview {
  const report = objectOf(value);
  const version = report["format_version"];
  return {
    vectors: numberOf(report, "vectors"),
    deleted: numberOf(report, "deleted"),
    file_bytes: numberOrNull(report, "file_bytes"),
    modified_seconds: numberOrNull(report, "modified_seconds"),
    format_version: typeof version === "number" ? String(version) : textOf(report, "format_version"),
    memory_bytes: numberOrNull(report, "memory_bytes"),
    path: textOf(report, "path"),
    revision: report["revision"] ?? null,
    collections: recordsOf(report, "collections", readCollection),
    insights: insightsOf(report),
  };
}

export function readIndex(value: JsonValue | undefined): VectorCollection[] {
  return recordsOf(objectOf(value), "collections", readCollection);
}

const DELETED_SHARE = 0.1;

/** Deleted entries warn above a tenth of the index. */
export function deletedWarning(deleted: number, total: number): boolean {
  return total > 0 && deleted / total > DELETED_SHARE;
}

/** Too few links per node for a graph large enough to matter. */
export function linksWarning(collection: Pick<VectorCollection, "live" | "avg_degree" | "m">): boolean {
  return collection.live >= 1000 && collection.avg_degree < collection.m * 0.5;
}

export const RECALL_SAMPLE = 200;

/** The first collection with at least two live vectors, else the first. */
export function defaultCollection(collections: readonly Pick<VectorCollection, "name" | "live">[]): string | null {
  return (collections.find((collection) => collection.live >= 2) ?? collections[0])?.name ?? null;
}

export function canMeasure(collection: Pick<VectorCollection, "live"> | undefined): boolean {
  return collection !== undefined && collection.live >= 2;
}

export interface RecallPoint {
  ef: number;
  recall: number;
  p50_ms: number;
  p95_ms: number;
}

export interface RecallReport {
  revision: JsonValue;
  ef_search: number;
  k: number;
  sample: number;
  exact_p50_ms: number | null;
  points: RecallPoint[];
}

export function readRecall(value: JsonValue | undefined): RecallReport {
  const report = objectOf(value);
  return {
    revision: report["revision"] ?? null,
    ef_search: numberOf(report, "ef_search"),
    k: numberOf(report, "k"),
    sample: numberOf(report, "sample"),
    exact_p50_ms: numberOrNull(report, "exact_p50_ms"),
    points: recordsOf(report, "points", (row) => ({
      ef: numberOf(row, "ef"),
      recall: numberOf(row, "recall"),
      p50_ms: numberOf(row, "p50_ms"),
      p95_ms: numberOf(row, "p95_ms"),
    })),
  };
}

/** A measurement speaks for the file only while the file is at the revision it was measured on. */
export function isCurrent(report: Pick<RecallReport, "revision">, revision: JsonValue): boolean {
  return JSON.stringify(report.revision) === JSON.stringify(revision);
}

const GOOD_RECALL = 0.99;

/** The point at the collection's own ef_search, and the first point reaching 99 % recall. */
export function recallPoints(report: Pick<RecallReport, "points" | "ef_search">) {
  return {
    current: report.points.find((point) => point.ef === report.ef_search),
    good: report.points.find((point) => point.recall >= GOOD_RECALL),
  };
}

// The recall chart's drawing: 760 by 260, the plot from x 44 over 660 and
// from y 220 up over 206.
const LEFT = 44;
const WIDTH = 660;
const BASE = 220;
const HEIGHT = 206;

export function chartX(ef: number, firstEf: number, lastEf: number): number {
  const span = Math.max(1, Math.log2(lastEf) - Math.log2(firstEf));
  return LEFT + ((Math.log2(ef) - Math.log2(firstEf)) / span) * WIDTH;
}

/** The bottom of the recall scale: at most 80 %, lower in tenths for lower recall. */
export function recallFloor(recalls: readonly number[]): number {
  const smallest = Math.min(...recalls);
  return Math.min(0.8, Math.floor(10 * smallest) / 10);
}

export function recallY(recall: number, floor: number): number {
  return BASE - ((recall - floor) / (1 - floor)) * HEIGHT;
}

export function barHeight(p50: number, largest: number): number {
  return (p50 / Math.max(largest, 2 ** -52)) * HEIGHT * 0.45;
}
