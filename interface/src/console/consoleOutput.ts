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

/**
 * The caret block under an error at a 1-based character position of the
 * input: "line {n}: {line}", then blanks up to the character and "^".
 * Characters are code points, as the servers count them.
 */
export function caretBlock(input: string, position: number): string {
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
  const column = before.length - lastBreak;
  const line = (input.split("\n")[lineNumber - 1] ?? "").replace(/\r$/, "");
  const prefix = `line ${lineNumber}: `;
  return `${prefix}${line}\n${" ".repeat(prefix.length + column - 1)}^`;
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
