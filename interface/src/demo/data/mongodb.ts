// The merchant registry: onboarding records and review cases in MongoDB.

import type { JsonValue } from "../../backend/types";
import type { DemoDataSet } from "../dataSet";

// Documents come as the engine shows them: canonical Extended JSON.
const int = (value: number): JsonValue => ({ $numberInt: String(value) });
const date = (iso: string): JsonValue => ({ $date: { $numberLong: String(Date.parse(iso)) } });

const COUNTRIES = ["DE", "FR", "NL", "ES", "IT", "AT"];
const CATEGORIES = ["5411 grocery", "5812 restaurants", "5999 retail", "4121 ride hailing", "7372 software"];

const merchants: JsonValue[] = Array.from({ length: 50 }, (_, i) => ({
  _id: { $oid: `65a1f0c2e4b0${(0x1a2b3c + i).toString(16).padStart(12, "0")}` },
  merchant_id: `M-${10400 + i}`,
  legal_name: `Merchant ${10400 + i} GmbH`,
  country: COUNTRIES[i % COUNTRIES.length] ?? "DE",
  mcc: CATEGORIES[i % CATEGORIES.length] ?? "5999 retail",
  risk: { tier: ["low", "medium", "high"][i % 3] ?? "low", score: int((i * 37) % 100) },
  kyc: { status: i % 7 === 0 ? "pending_review" : "verified", checked_at: date(`2026-11-${String(1 + (i % 28)).padStart(2, "0")}T10:00:00Z`) },
}));

const reviews: JsonValue[] = Array.from({ length: 12 }, (_, i) => ({
  _id: { $oid: `65b2a1d3f5c1${(0x4d5e6f + i).toString(16).padStart(12, "0")}` },
  merchant_id: `M-${10400 + i * 5}`,
  reason: ["velocity spike", "chargeback ratio", "document expiry"][i % 3] ?? "velocity spike",
  opened_at: date(`2026-12-${String(1 + i).padStart(2, "0")}T08:30:00Z`),
  assignee: ["risk-team-a", "risk-team-b"][i % 2] ?? "risk-team-a",
}));

const indexList = (entries: JsonValue[]): JsonValue => ({ documents: entries, truncated: false });

export const mongodb: DemoDataSet = {
  server: { engine: "mongodb", flavor: "MongoDB", version: "7.0.14" },
  views: [
    { id: "overview", title: "Overview" },
    { id: "collections", title: "Collections" },
    { id: "documents", title: "Documents" },
    { id: "indexes", title: "Indexes" },
    { id: "operations", title: "Operations" },
    { id: "console", title: "Console" },
  ],
  payloads: {
    overview: {
      database: "merchant_registry",
      collections: 3,
      documents: 48231,
      data_bytes: 98566144,
      storage_bytes: 61865984,
      index_bytes: 9437184,
      connections: 6,
      memory_bytes: 96468992,
      uptime_seconds: 2419200,
      warnings: [],
      insights: [],
    },
    collections: {
      collections: [
        { name: "merchants", kind: "collection", documents: 41218, storage_bytes: 52428800, indexes: 3, index_bytes: 7340032, warning: null },
        { name: "reviews", kind: "collection", documents: 6890, storage_bytes: 8388608, indexes: 2, index_bytes: 1572864, warning: null },
        { name: "onboarding_events", kind: "timeseries", documents: 123, storage_bytes: 1048576, indexes: 1, index_bytes: 524288, warning: null },
      ],
      truncated: false,
    },
    operations: {
      documents: [
        {
          opid: int(81233),
          active: true,
          op: "query",
          ns: "merchant_registry.merchants",
          desc: "conn412",
          client: "10.20.3.14:53018",
          secs_running: { $numberLong: "0" },
          microsecs_running: { $numberLong: "412077" },
          command: { find: "merchants", filter: { country: "DE", "risk.tier": "high" }, $db: "merchant_registry" },
          planSummary: "IXSCAN { country: 1, risk.tier: 1 }",
          waitingForLock: false,
        },
        {
          opid: int(81240),
          active: true,
          op: "getmore",
          ns: "merchant_registry.reviews",
          desc: "conn415",
          client: "10.20.3.22:40962",
          secs_running: { $numberLong: "2" },
          microsecs_running: { $numberLong: "2104330" },
          command: { getMore: { $numberLong: "1" }, collection: "reviews", $db: "merchant_registry" },
          planSummary: "COLLSCAN",
          waitingForLock: false,
        },
      ],
      truncated: false,
      scope: "Operations visible to this account; no profiler is enabled.",
    },
  },
  documents_by_collection: {
    merchants: { documents: merchants, truncated: false, duration_ms: 2.3, read_only: true },
    reviews: { documents: reviews, truncated: false, duration_ms: 1.2, read_only: true },
  },
  indexes_by_collection: {
    merchants: indexList([
      { v: int(2), key: { _id: int(1) }, name: "_id_" },
      { v: int(2), key: { merchant_id: int(1) }, name: "merchant_id_1", unique: true },
      { v: int(2), key: { country: int(1), "risk.tier": int(1) }, name: "country_1_risk.tier_1" },
    ]),
    reviews: indexList([
      { v: int(2), key: { _id: int(1) }, name: "_id_" },
      { v: int(2), key: { merchant_id: int(1), opened_at: int(-1) }, name: "merchant_id_1_opened_at_-1" },
    ]),
  },
  console: { documents: merchants.slice(0, 20), truncated: false, duration_ms: 2.8, read_only: true },
};

