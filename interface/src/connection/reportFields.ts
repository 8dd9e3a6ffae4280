// Readers of view reports. The back end owns their shape; these read a field
// of the expected type or fall back, so a missing or malformed field shows as
// missing instead of breaking the screen.

import type { JsonValue } from "../backend/types";
import type { Insight, Severity } from "../model/dashboard";

export type JsonObject = { readonly [key: string]: JsonValue };

export function isObject(value: JsonValue | undefined): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The report as an object, or an empty one. */
export function objectOf(value: JsonValue | undefined): JsonObject {
  return isObject(value) ? value : {};
}

export function numberOrNull(object: JsonObject, key: string): number | null {
  const value = object[key];
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function numberOf(object: JsonObject, key: string): number {
  return numberOrNull(object, key) ?? 0;
}

export function textOrNull(object: JsonObject, key: string): string | null {
  const value = object[key];
  return typeof value === "string" ? value : null;
}

export function textOf(object: JsonObject, key: string): string {
  return textOrNull(object, key) ?? "";
}

export function flag(object: JsonObject, key: string): boolean {
  return object[key] === true;
}

export function listOf(object: JsonObject, key: string): JsonValue[] {
  const value = object[key];
  return Array.isArray(value) ? value : [];
}

/** The objects of a list field, each read by `read`; other entries are skipped. */
export function recordsOf<T>(object: JsonObject, key: string, read: (record: JsonObject) => T): T[] {
  return listOf(object, key).filter(isObject).map(read);
}

export function textsOf(object: JsonObject, key: string): string[] {
  return listOf(object, key).filter((value): value is string => typeof value === "string");
}

export function numbersOf(object: JsonObject, key: string): number[] {
  return listOf(object, key).filter((value): value is number => typeof value === "number");
}

const SEVERITIES: ReadonlySet<unknown> = new Set(["critical", "warning", "info"]);

/** The well-formed findings of a report, in report order. */
export function insightsOf(object: JsonObject): Insight[] {
  return listOf(object, "insights")
    .filter(isObject)
    .filter((item) => SEVERITIES.has(item["severity"]) && typeof item["title"] === "string")
    .map((item) => ({
      rule: textOf(item, "rule"),
      severity: item["severity"] as Severity,
      title: textOf(item, "title"),
      detail: textOf(item, "detail"),
      evidence: listOf(item, "evidence").flatMap((pair) =>
        Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "string"
          ? [[pair[0], pair[1]] as [string, string]]
          : [],
      ),
      view: textOrNull(item, "view"),
    }));
}
