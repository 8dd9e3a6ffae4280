// The generic table view's rules: the shape it reads, its filter, headers,
// folded cells and footnote.

import type { JsonValue } from "../backend/types";
import { isObject, listOf, numberOf, objectOf, textsOf } from "./reportFields";

export type TableCell = string | null;

export interface TableReport {
  columns: string[];
  rows: TableCell[][];
  row_count: number;
  truncated: boolean;
  warnings: string[];
}

/** A table report from a view's answer; cells that are not text count as null. */
export function readTableReport(value: JsonValue | undefined): TableReport {
  const report = objectOf(value);
  const columns = textsOf(report, "columns");
  const rows = listOf(report, "rows")
    .filter((row): row is JsonValue[] => Array.isArray(row))
    .map((row) => columns.map((_, index) => {
      const cell = row[index];
      return typeof cell === "string" ? cell : null;
    }));
  return {
    columns,
    rows,
    row_count: numberOf(report, "row_count"),
    truncated: report["truncated"] === true,
    warnings: isObject(value) ? textsOf(report, "warnings") : [],
  };
}

/** Rows with a cell that contains the filter, ignoring case; all rows for an empty filter. */
export function filterTableRows(rows: readonly TableCell[][], filter: string): TableCell[][] {
  if (filter === "") return [...rows];
  const needle = filter.toLowerCase();
  return rows.filter((row) => row.some((cell) => cell !== null && cell.toLowerCase().includes(needle)));
}

/** A column name as a header: every "_" becomes a blank. */
export function headerText(column: string): string {
  return column.replaceAll("_", " ");
}

export const FOLD_ABOVE = 120;
const FOLDED_LENGTH = 100;

export type CellShape = { kind: "null" } | { kind: "plain"; text: string } | { kind: "folded"; summary: string; text: string };

const WHOLE_UP_TO = 40;

/**
 * A short value without blanks (a name, an id, a number, a date) is kept on one
 * line: a long neighbouring cell would otherwise squeeze its column until it
 * breaks at a hyphen ("logs-" over "2024").
 */
export function keepsWhole(text: string): boolean {
  return Array.from(text).length <= WHOLE_UP_TO && !/\s/u.test(text);
}

/** How a cell shows: NULL, as it is, or folded to 100 characters when longer than 120. */
export function cellShape(cell: TableCell): CellShape {
  if (cell === null) return { kind: "null" };
  const characters = Array.from(cell);
  if (characters.length <= FOLD_ABOVE) return { kind: "plain", text: cell };
  return { kind: "folded", summary: `${characters.slice(0, FOLDED_LENGTH).join("")}…`, text: cell };
}

/**
 * The view's note, then the truncation sentence when the back end stopped at its limit.
 * A table cut again to fit the request's memory keeps the count it read: the rows that
 * arrived are the ones shown.
 */
export function tableFootnote(note: string | undefined, report: Pick<TableReport, "truncated" | "row_count" | "rows">): string {
  const parts = [note ?? ""];
  if (report.truncated) {
    const shown = Math.min(report.row_count, report.rows.length);
    parts.push(` Showing the first ${shown.toLocaleString()} records; narrow the query in Console to see others.`);
  }
  return parts.join("").trim();
}
