// The demo console: each engine accepts the kind of input its captured
// answer stands for and refuses the rest with a note pointing at the desktop app.

import type { EngineKind, JsonValue } from "../backend/types";
import { isObject, type JsonObject } from "../connection/reportFields";
import type { DemoDataSet } from "./dataSet";

export interface ReplayContext {
  engine: EngineKind;
  readOnly: boolean;
  set: DemoDataSet;
}

const startsWithWord = (input: string, words: readonly string[]) => {
  const match = /^\s*([A-Za-z]+)/.exec(input);
  return match !== null && words.includes((match[1] ?? "").toLowerCase());
};

function parseJson(input: string, fail: (message: string) => never): JsonValue {
  try {
    return JSON.parse(input) as JsonValue;
  } catch (error) {
    return fail(error instanceof Error ? error.message : String(error));
  }
}

function parseOrNull(input: string): JsonValue {
  try {
    return JSON.parse(input) as JsonValue;
  } catch {
    return null;
  }
}

const tablesOf = (set: DemoDataSet): JsonObject[] => {
  const report = set.payloads["tables"];
  const tables = isObject(report) ? report["tables"] : undefined;
  return Array.isArray(tables) ? tables.filter(isObject) : [];
};

const numberText = (value: JsonValue | undefined): string | null => (typeof value === "number" ? String(value) : typeof value === "string" ? value : null);
const sum = (...values: (JsonValue | undefined)[]): number | null => {
  const numbers = values.filter((value): value is number => typeof value === "number");
  return numbers.length === 0 ? null : numbers.reduce((total, value) => total + value, 0);
};

function tableStatement(columns: string[], rows: (string | null)[][], readOnly: boolean, durationMs: number): JsonValue {
  return { statements: [{ columns, rows, row_count: rows.length, truncated: false }], error: null, read_only: readOnly, duration_ms: durationMs };
}

function selectOnly(readOnly: boolean, durationMs: number): JsonValue {
  return {
    statements: [],
    error: {
      message: "The demo answers SELECT statements only.",
      code: null,
      detail: "Run the desktop app to use the console against a real database.",
      hint: null,
      position: null,
    },
    read_only: readOnly,
    duration_ms: durationMs,
  };
}

const REDIS_CHANGES = new Set(["SET", "DEL", "FLUSHALL"]);

function redisReply(line: string, readOnly: boolean): JsonValue {
  const word = (line.split(/\s+/)[0] ?? "").toUpperCase();
  if (word === "PING") return { type: "status", value: "PONG" };
  if (word === "GET") return { type: "string", value: "token-1", binary: false, bytes: 7 };
  if (word === "DBSIZE") return { type: "integer", value: 3705 };
  if (readOnly && word === "KEYS") {
    return { type: "refused", value: "KEYS blocks the server while it walks every key. Use SCAN instead; the Keys view does." };
  }
  if (readOnly && REDIS_CHANGES.has(word)) return { type: "refused", value: `${word} can change data or the server. Safe Mode runs read commands only.` };
  return { type: "nil" };
}

/** The captured answer to an input, or a failure with the engine's refusal. */
export function replayConsole({ engine, readOnly, set }: ReplayContext, input: string, fail: (message: string) => never): JsonValue {
  const captured = () => structuredClone(set.console);
  switch (engine) {
    case "sqlserver": {
      const accepted = (text: string) => text.trim().replace(/;$/, "");
      if (set.console_input !== undefined && accepted(input) === accepted(set.console_input)) return captured();
      return fail("This browser demo replays the captured SQL Server query. Run the desktop app to execute another query.");
    }
    case "opensearch": {
      const request = parseJson(input, fail);
      const query = isObject(request) ? request["query"] : undefined;
      const scripted = isObject(request) && ("operation" in request || "script" in request || (isObject(query) && "script" in query));
      if (!isObject(request) || scripted) return fail("This browser demo only previews captured search results.");
      return captured();
    }
    case "qdrant": {
      const request = parseJson(input, fail);
      if (!isObject(request) || request["operation"] !== "query") {
        return fail("This demo shows captured query results. Run the desktop app for live requests.");
      }
      return captured();
    }
    case "cassandra":
      if (!startsWithWord(input, ["select"])) return fail("This demo shows captured SELECT results. Run the desktop app for live CQL queries.");
      return captured();
    case "clickhouse":
      if (!startsWithWord(input, ["select", "with", "show", "explain"])) return fail("The browser demo previews read queries only.");
      return captured();
    case "mongodb": {
      const request = parseOrNull(input);
      const collection = isObject(request) ? request["find"] : undefined;
      if (!isObject(request) || typeof collection !== "string") {
        return fail("The browser demo previews captured find results only. Use the desktop app for live queries.");
      }
      const report = set.documents_by_collection?.[collection];
      if (report === undefined || !Object.hasOwn(set.documents_by_collection ?? {}, collection) || !isObject(report)) {
        return fail("This collection has no captured demo results.");
      }
      const limit = typeof request["limit"] === "number" && request["limit"] !== 0 ? request["limit"] : 20;
      const count = Math.min(50, Math.max(1, limit));
      const all = Array.isArray(report["documents"]) ? report["documents"] : [];
      const documents = all.slice(0, count);
      const base = isObject(set.console) ? captured() : {};
      // As the engine reports it: more documents matched than the limit let through.
      return { ...(isObject(base) ? base : {}), documents: structuredClone(documents), truncated: all.length > count, read_only: readOnly };
    }
    case "sqlite":
      if (!startsWithWord(input, ["select", "with", "pragma", "explain"])) return selectOnly(readOnly, 1.4);
      return tableStatement(
        ["name", "rows", "bytes"],
        tablesOf(set).map((table) => [numberText(table["name"]), numberText(table["rows"]), numberText(table["bytes"])]),
        readOnly,
        1.4,
      );
    case "postgres":
    case "mysql":
      if (!startsWithWord(input, ["select", "with", "show", "explain"])) return selectOnly(readOnly, 3.2);
      return tableStatement(
        ["table", "rows", "bytes", "primary_key"],
        tablesOf(set).map((table) => {
          const bytes = engine === "mysql" ? sum(table["data_bytes"], table["index_bytes"]) : sum(table["total_bytes"]);
          return [numberText(table["name"]), numberText(table["rows"]), bytes === null ? null : String(bytes), table["has_primary_key"] === true ? "t" : null];
        }),
        readOnly,
        3.2,
      );
    case "redis": {
      const lines = input.split("\n").map((line) => line.trim()).filter((line) => line !== "");
      return { results: lines.map((line) => ({ command: line, duration_ms: 0.4, reply: redisReply(line, readOnly) })), read_only: readOnly };
    }
    default:
      return captured();
  }
}
