// Display formats shared by every view. A missing value (null, undefined or
// not a finite number) is shown as MISSING throughout.

import type { EngineKind, Environment } from "../backend/types";

export const MISSING = "—";

type MaybeNumber = number | null | undefined;

function isPresent(value: MaybeNumber): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

const BYTE_UNITS = ["B", "kB", "MB", "GB", "TB"] as const;

/** 1023 → "1023 B", 1536 → "1.5 kB", 150000 → "146 kB". */
export function formatBytes(bytes: MaybeNumber): string {
  if (!isPresent(bytes)) return MISSING;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 100 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

/** Whole seconds as the two largest units: "59s", "59m 59s", "23h 59m", "2d 3h". */
export function formatSeconds(seconds: MaybeNumber): string {
  if (!isPresent(seconds)) return MISSING;
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole}s`;
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${whole % 60}s`;
  if (whole < 86400) return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
  return `${Math.floor(whole / 86400)}d ${Math.floor((whole % 86400) / 3600)}h`;
}

// Made on first use: a number format loads ICU's locale data, which the first screen never needs.
let enUs: Intl.NumberFormat | undefined;

/** The number with en-US digit grouping: 1234567 → "1,234,567". */
export function formatNumber(value: MaybeNumber): string {
  if (!isPresent(value)) return MISSING;
  enUs ??= new Intl.NumberFormat("en-US");
  return enUs.format(value);
}

/** A ratio as a percentage: 0.1234 → "12.3%". */
export function formatPercent(ratio: MaybeNumber, decimals = 1): string {
  return isPresent(ratio) ? `${(ratio * 100).toFixed(decimals)}%` : MISSING;
}

/** A duration in milliseconds, from microseconds up to days. */
export function formatMilliseconds(ms: MaybeNumber): string {
  if (!isPresent(ms)) return MISSING;
  if (ms > 0 && ms < 0.1) return `${Math.round(ms * 1000)} µs`;
  if (ms >= 60000) return formatSeconds(ms / 1000);
  if (ms >= 1000) return `${(ms / 1000).toFixed(2)} s`;
  if (ms >= 10) return `${ms.toFixed(1)} ms`;
  return `${ms.toFixed(2)} ms`;
}

export const environmentLabels: Readonly<Record<Environment, string>> = Object.freeze({
  local: "Local",
  development: "Development",
  staging: "Staging",
  production: "Production",
});

const FILE_ENGINES: ReadonlySet<EngineKind> = new Set<EngineKind>(["vector", "sqlite"]);

/** Where a connection points: the file name for the file engines, else host:port. */
export function connectionAddress(config: {
  engine: EngineKind;
  host: string;
  port: number;
  path?: string | null | undefined;
}): string {
  if (FILE_ENGINES.has(config.engine)) {
    const fileName = (config.path ?? "").split(/[/\\]/).pop() ?? "";
    return fileName === "" ? "no file" : fileName;
  }
  return `${config.host}:${config.port}`;
}

/** Every run of white space becomes one blank; the ends are trimmed. */
export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

/** The text on one line, cut to `limit` characters (code points) with "…" when longer. */
export function shortLine(text: string, limit: number): string {
  const characters = Array.from(collapseWhitespace(text));
  return characters.length <= limit ? characters.join("") : `${characters.slice(0, limit - 1).join("")}…`;
}

/**
 * True when every word of the filter occurs, ignoring case, in the texts
 * joined by blanks; missing texts are skipped and an empty filter matches all.
 */
export function matchesAllWords(filter: string, ...texts: (string | null | undefined)[]): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter((word) => word !== "");
  if (words.length === 0) return true;
  const haystack = texts
    .filter((text): text is string => typeof text === "string")
    .join(" ")
    .toLowerCase();
  return words.every((word) => haystack.includes(word));
}
