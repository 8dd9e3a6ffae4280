// The three shapes of console output as the interface reads them, and the
// texts their renderers show: headings, the error caret, TSV, previews.

import type { JsonValue } from "../backend/types";
import { formatMilliseconds, formatNumber } from "../format/format";

export type Cell = string | null;

/** One statement of an SQL-style answer. */
export interface Statement {
  columns: string[];
  rows: Cell[][];
  /** Rows produced, or rows affected when there are no columns. */
  row_count: number;
  truncated: boolean;
  warnings?: string[];
  /** All matching documents as a decimal text (OpenSearch). */
  total?: string;
  total_relation?: "eq" | "gte";
}

export interface SqlError {
  message: string;
  code?: string | null;
  detail?: string | null;
  hint?: string | null;
  /** 1-based character position in the input that was run. */
  position?: number | null;
}

export interface SqlOutput {
  statements: Statement[];
  error: SqlError | null;
  read_only: boolean;
  duration_ms: number;
  /** Qdrant: the offset of the next scroll page. */
  next_page_offset?: JsonValue;
}

export interface MongoOutput {
  documents: JsonValue[];
  truncated: boolean;
  duration_ms?: number;
  read_only?: boolean;
  scope?: string;
}

export type RedisReply =
  | { type: "nil" }
  | { type: "integer" | "double"; value: number | string }
  | { type: "boolean"; value: boolean }
  | { type: "status" | "error" | "refused"; value: string }
  | { type: "string"; value: string; binary: boolean; bytes: number }
  | { type: "array" | "set"; items: RedisReply[]; total: number }
  | { type: "map"; entries: [RedisReply, RedisReply][]; total: number }
  | { type: string };

export interface CommandResult {
  command: string;
  duration_ms: number;
  reply: RedisReply;
}

export interface RedisOutput {
  results: CommandResult[];
  read_only: boolean;
}

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

/** "2 statements · 1.20 ms", with " · Safe Mode" when the run was read-only. */
export function statementsFootnote(output: Pick<SqlOutput, "statements" | "duration_ms" | "read_only">): string {
  const count = output.statements.length;
  const text = `${count} ${plural(count, "statement", "statements")} · ${formatMilliseconds(output.duration_ms)}`;
  return output.read_only ? `${text} · Safe Mode` : text;
}

/**
 * The row summary of a statement: its rows (the shown ones when truncated,
 * with "+") for a result set, or the rows affected for one without.
 */
export function statementSummary(statement: Pick<Statement, "columns" | "rows" | "row_count" | "truncated">): string {
  if (statement.columns.length === 0) {
    return `Done · ${formatNumber(statement.row_count)} ${plural(statement.row_count, "row affected", "rows affected")}`;
  }
  const rows = statement.truncated ? statement.rows.length : statement.row_count;
  const more = statement.truncated ? "+" : "";
  return `${formatNumber(rows)}${more} ${plural(statement.row_count, "row", "rows")}`;
}

/** A decimal text grouped the en-US way at full precision; other texts unchanged. */
export function groupDecimal(text: string): string {
  const match = /^(-?)(\d+)$/.exec(text);
  if (match === null) return text;
  const [, sign = "", digits = ""] = match;
  return sign + digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

/** "1,234+ matching documents · showing 20", for an answer that carries a total. */
export function totalLine(statement: Pick<Statement, "total" | "total_relation" | "rows">): string | null {
  if (statement.total === undefined) return null;
  const relation = statement.total_relation === "gte" ? "+" : "";
  return `${groupDecimal(statement.total)}${relation} matching documents · showing ${formatNumber(statement.rows.length)}`;
}

export function truncationNote(shown: number): string {
  return `Showing and exporting the first ${formatNumber(shown)} rows. Narrow the query or use your engine's row-limit syntax to see others.`;
}

// East Asian Wide and Fullwidth code points (Unicode 14), unassigned ones of
// the ideograph planes included: a fixed-width text gives each two columns.
const WIDE_RANGES: readonly (readonly [number, number])[] = [
  [0x1100, 0x115f], [0x231a, 0x231b], [0x2329, 0x232a], [0x23e9, 0x23ec], [0x23f0, 0x23f0], [0x23f3, 0x23f3],
  [0x25fd, 0x25fe], [0x2614, 0x2615], [0x2648, 0x2653], [0x267f, 0x267f], [0x2693, 0x2693], [0x26a1, 0x26a1],
  [0x26aa, 0x26ab], [0x26bd, 0x26be], [0x26c4, 0x26c5], [0x26ce, 0x26ce], [0x26d4, 0x26d4], [0x26ea, 0x26ea],
  [0x26f2, 0x26f3], [0x26f5, 0x26f5], [0x26fa, 0x26fa], [0x26fd, 0x26fd], [0x2705, 0x2705], [0x270a, 0x270b],
  [0x2728, 0x2728], [0x274c, 0x274c], [0x274e, 0x274e], [0x2753, 0x2755], [0x2757, 0x2757], [0x2795, 0x2797],
  [0x27b0, 0x27b0], [0x27bf, 0x27bf], [0x2b1b, 0x2b1c], [0x2b50, 0x2b50], [0x2b55, 0x2b55], [0x2e80, 0x303e],
  [0x3041, 0x3247], [0x3250, 0x4dbf], [0x4e00, 0xa4c6], [0xa960, 0xa97c], [0xac00, 0xd7a3], [0xf900, 0xfaff],
  [0xfe10, 0xfe19], [0xfe30, 0xfe6b], [0xff01, 0xff60], [0xffe0, 0xffe6], [0x16fe0, 0x1b2fb], [0x1f004, 0x1f004],
  [0x1f0cf, 0x1f0cf], [0x1f18e, 0x1f18e], [0x1f191, 0x1f19a], [0x1f200, 0x1f320], [0x1f32d, 0x1f335],
  [0x1f337, 0x1f37c], [0x1f37e, 0x1f393], [0x1f3a0, 0x1f3ca], [0x1f3cf, 0x1f3d3], [0x1f3e0, 0x1f3f0],
  [0x1f3f4, 0x1f3f4], [0x1f3f8, 0x1f43e], [0x1f440, 0x1f440], [0x1f442, 0x1f4fc], [0x1f4ff, 0x1f53d],
  [0x1f54b, 0x1f54e], [0x1f550, 0x1f567], [0x1f57a, 0x1f57a], [0x1f595, 0x1f596], [0x1f5a4, 0x1f5a4],
  [0x1f5fb, 0x1f64f], [0x1f680, 0x1f6c5], [0x1f6cc, 0x1f6cc], [0x1f6d0, 0x1f6d2], [0x1f6d5, 0x1f6df],
  [0x1f6eb, 0x1f6ec], [0x1f6f4, 0x1f6fc], [0x1f7e0, 0x1f7f0], [0x1f90c, 0x1f93a], [0x1f93c, 0x1f945],
  [0x1f947, 0x1f9ff], [0x1fa70, 0x1faf6], [0x20000, 0x3fffd],
];

/** Whether a character takes two columns of fixed-width text (East Asian Wide or Fullwidth). */
export function isWide(character: string): boolean {
  const code = character.codePointAt(0) ?? 0;
  if (code < 0x1100) return false;
  let low = 0;
  let high = WIDE_RANGES.length - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const [first, last] = WIDE_RANGES[middle] ?? [0, 0];
    if (code < first) high = middle - 1;
    else if (code > last) low = middle + 1;
    else return true;
  }
  return false;
}

// Marks, joiners and other format characters take no column of their own: they
// combine with the character before them (U+0301 over an e), join emoji into one
// (U+200D), ask for a presentation (U+FE0F) or only allow a break (U+200B).
const ZERO_WIDTH = /^[\p{Mn}\p{Me}\p{Cf}]$/u;
const REGIONAL_INDICATOR = /^\p{Regional_Indicator}$/u;

const graphemes = new Intl.Segmenter("en", { granularity: "grapheme" });

/** A text cut into its user-perceived characters (grapheme clusters). */
export function clustersOf(text: string): string[] {
  return Array.from(graphemes.segment(text), (part) => part.segment);
}

/**
 * The columns a user-perceived character takes in fixed-width text: none for
 * marks and format characters standing alone, two for a wide character with
 * whatever combines with it, an emoji sequence (👨‍👩‍👧‍👦 is one) or a
 * character asked for in emoji form (U+FE0F), a flag; one for any other.
 */
export function clusterColumns(cluster: string): number {
  const points = Array.from(cluster);
  const base = points.find((point) => !ZERO_WIDTH.test(point));
  if (base === undefined) return 0;
  if (isWide(base) || REGIONAL_INDICATOR.test(base) || points.includes("\uFE0F")) return 2;
  return 1;
}

/** Where an error position falls in its input: the line's number and text, and the code points of the line before it. */
export interface CaretPlace {
  lineNumber: number;
  line: string;
  /** The characters of the line before the one the position names. */
  before: string;
}

/** The line of the input that a 1-based character position (code points, as the servers count) falls in. */
export function caretPlace(input: string, position: number): CaretPlace {
  const characters = Array.from(input);
  const before = characters.slice(0, Math.max(0, Math.floor(position) - 1));
  let lineNumber = 1;
  let lastBreak = -1;
  before.forEach((character, index) => {
    if (character === "\n") {
      lineNumber += 1;
      lastBreak = index;
    }
  });
  const line = (input.split("\n")[lineNumber - 1] ?? "").replace(/\r$/, "");
  return { lineNumber, line, before: before.slice(lastBreak + 1).join("") };
}

/**
 * The user-perceived character of a line that the caret stands under, by its
 * UTF-16 offsets in the line: the one that holds the character after `before`
 * (its start, should the position fall on a mark inside it), or, past the end,
 * the last one, which the caret then follows. Null for an empty line.
 */
export function caretCluster(line: string, before: string): { start: number; end: number; edge: "left" | "right" } | null {
  let last: { start: number; end: number } | null = null;
  for (const { index, segment } of graphemes.segment(line)) {
    const end = index + segment.length;
    if (before.length < end) return { start: index, end, edge: "left" };
    last = { start: index, end };
  }
  return last === null ? null : { ...last, edge: "right" };
}

/** "line {n}: ", the start of the caret block's first line. */
export const caretLinePrefix = (lineNumber: number) => `line ${lineNumber}: `;

/**
 * The caret block under an error at a 1-based character position of the
 * input: "line {n}: {line}", then, under the line, what spans the same width
 * up to the character, and "^": the line's own tabs, so that they reach the
 * same tab stops, and for every user-perceived character the blanks of its
 * columns (two for a wide one or an emoji, none for a mark on its own).
 */
export function caretBlock(input: string, position: number): string {
  const { lineNumber, line, before } = caretPlace(input, position);
  const prefix = caretLinePrefix(lineNumber);
  const padding = clustersOf(before)
    .map((cluster) => (cluster === "\t" ? "\t" : " ".repeat(clusterColumns(cluster))))
    .join("");
  return `${prefix}${line}\n${" ".repeat(prefix.length)}${padding}^`;
}

// A field must stay on its line and in its column when pasted into a sheet;
// a carriage return splits a row there just as a line feed does.
const tsvField = (cell: Cell) => (cell ?? "").replace(/[\t\n\r]/g, " ");

/** The header line and one line per row; fields by tabs, lines by line feeds, null as empty. */
export function statementTsv(columns: readonly string[], rows: readonly (readonly Cell[])[]): string {
  const lines = [columns.map(tsvField).join("\t")];
  for (const row of rows) lines.push(row.map(tsvField).join("\t"));
  return lines.join("\n");
}

export function documentsHeading(count: number, truncated: boolean): string {
  return `${formatNumber(count)} ${plural(count, "document", "documents")}${truncated ? "+" : ""}`;
}

const SUMMARY_CHARACTERS = 120;

/** "#{i} " and the first 120 characters of the document's compact JSON. */
export function documentSummary(document: JsonValue, index: number): string {
  const compact = Array.from(JSON.stringify(document)).slice(0, SUMMARY_CHARACTERS).join("");
  return `#${index + 1} ${compact}`;
}

/** The text of a Redis reply that has no nested replies; null for the others. */
export function scalarReplyText(reply: RedisReply): string | null {
  const value = "value" in reply ? reply.value : undefined;
  switch (reply.type) {
    case "nil":
      return "(nil)";
    case "integer":
    case "double":
      return `(${reply.type}) ${String(value)}`;
    case "boolean":
      return `(${String(value)})`;
    case "status":
    case "refused":
      return String(value);
    case "error":
      return `(error) ${String(value)}`;
    case "string": {
      const text = `"${String(value)}"`;
      if (!("binary" in reply) || !reply.binary) return text;
      return `${text} (binary, ${formatNumber(reply.bytes)} bytes)`;
    }
    default:
      return null;
  }
}

/** "… {n} more" when an aggregate reply holds fewer items than its total, else null. */
export function moreItemsLine(total: number, shown: number): string | null {
  return total > shown ? `… ${formatNumber(total - shown)} more` : null;
}

const isObject = (value: JsonValue | undefined): value is { [key: string]: JsonValue } =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const listOf = (value: JsonValue | undefined): JsonValue[] => (Array.isArray(value) ? value : []);

// The engines own these shapes; the readers only make sure that the lists a
// renderer walks are lists, so an unexpected answer shows as empty, not a crash.

const cellText = (cell: JsonValue): Cell => (cell === null ? null : typeof cell === "string" ? cell : JSON.stringify(cell));

export function readSqlOutput(value: JsonValue): SqlOutput {
  const output = isObject(value) ? value : {};
  const statements = listOf(output["statements"])
    .filter(isObject)
    .map((statement): Statement => {
      const { row_count: rowCount, truncated, warnings, total, total_relation: relation } = statement;
      return {
        columns: listOf(statement["columns"]).map((name) => cellText(name) ?? ""),
        rows: listOf(statement["rows"]).map((row) => listOf(row).map(cellText)),
        row_count: typeof rowCount === "number" ? rowCount : 0,
        truncated: truncated === true,
        ...(Array.isArray(warnings) ? { warnings: warnings.map((warning) => cellText(warning) ?? "") } : {}),
        ...(typeof total === "string" ? { total } : {}),
        ...(relation === "eq" || relation === "gte" ? { total_relation: relation } : {}),
      };
    });
  const error = output["error"];
  const duration = output["duration_ms"];
  return {
    statements,
    error: isObject(error) ? (error as unknown as SqlError) : null,
    read_only: output["read_only"] === true,
    duration_ms: typeof duration === "number" ? duration : Number.NaN,
    ...("next_page_offset" in output ? { next_page_offset: output["next_page_offset"] ?? null } : {}),
  };
}

export function readMongoOutput(value: JsonValue): MongoOutput {
  const output = isObject(value) ? value : {};
  const duration = output["duration_ms"];
  const scope = output["scope"];
  return {
    documents: listOf(output["documents"]),
    truncated: output["truncated"] === true,
    ...(typeof duration === "number" ? { duration_ms: duration } : {}),
    read_only: output["read_only"] === true,
    ...(typeof scope === "string" ? { scope } : {}),
  };
}

export function readRedisOutput(value: JsonValue): RedisOutput {
  const output = isObject(value) ? value : {};
  return {
    results: listOf(output["results"])
      .filter(isObject)
      .map((result) => ({
        command: typeof result["command"] === "string" ? result["command"] : "",
        duration_ms: typeof result["duration_ms"] === "number" ? result["duration_ms"] : Number.NaN,
        reply: (isObject(result["reply"]) ? result["reply"] : { type: "" }) as RedisReply,
      })),
    read_only: output["read_only"] === true,
  };
}
