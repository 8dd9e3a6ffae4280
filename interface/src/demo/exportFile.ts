// The files the demo's exports download: CSV for sheets, JSON for programs.

import type { JsonValue } from "../backend/types";

// A cell a sheet would read as a formula keeps its text when it starts with an apostrophe;
// a plain number (a negative amount) stays a number.
const FORMULA_START = /^\s*[=+\-@]/;

function cellText(cell: JsonValue): string {
  if (cell === null) return "";
  return typeof cell === "string" ? cell : JSON.stringify(cell);
}

function csvCell(cell: JsonValue): string {
  const text = cellText(cell);
  const guarded = FORMULA_START.test(text) && !Number.isFinite(Number(text.trim())) ? `'${text}` : text;
  return `"${guarded.replaceAll('"', '""')}"`;
}

/** The header and the rows, every cell quoted, every line ended by CR LF. */
export function csvText(columns: readonly string[], rows: readonly (readonly JsonValue[])[]): string {
  return [columns, ...rows].map((row) => `${row.map(csvCell).join(",")}\r\n`).join("");
}

export function jsonText(value: JsonValue): string {
  return JSON.stringify(value, null, 2);
}

/** Hands the text to the browser as a download; the object address is released a second later. */
export function download(fileName: string, text: string, type: string): void {
  const address = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement("a");
  link.href = address;
  link.download = fileName;
  link.style.display = "none";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => {
    URL.revokeObjectURL(address);
  }, 1000);
}
