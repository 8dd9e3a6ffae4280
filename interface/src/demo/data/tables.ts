import type { JsonValue } from "../../backend/types";

/** A table report as the back ends send it: every cell a text or null. */
export function tableReport(columns: string[], rows: (string | null)[][], extra: Record<string, JsonValue> = {}): JsonValue {
  return { columns, rows, row_count: rows.length, truncated: false, ...extra };
}
