// The files the demo's exports download: CSV for sheets, JSON for programs.

import type { JsonValue } from "../backend/types";

// The file is the one the desktop app's export writes for the same rows, byte for byte.
// A cell a sheet would read as a formula keeps its text when it starts with an apostrophe:
// one whose first character after its leading white space (Unicode's) is =, +, - or @,
// unless the whole cell, that white space included, is one floating-point number (a
// negative amount stays a number).
const FORMULA_START = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*[=+\-@]/;
const NUMBER = /^[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)$/i;

// A null cell is an empty field, as in the desktop app's export: CSV has no null.
function cellText(cell: JsonValue): string {
  if (cell === null) return "";
  return typeof cell === "string" ? cell : JSON.stringify(cell);
}

function csvCell(cell: JsonValue): string {
  const text = cellText(cell);
  const guarded = FORMULA_START.test(text) && !NUMBER.test(text) ? `'${text}` : text;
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
