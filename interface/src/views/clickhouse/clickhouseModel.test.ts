import { describe, expect, it } from "vitest";
import { clickhouseFootnote, viewFloor, viewText } from "./clickhouseModel";

describe("ClickHouse view texts", () => {
  it.each<[string, boolean, string]>([
    ["queries", true, "Only queries visible to this account are shown. Monitoring queries are excluded from this list. Diagnostic lists show at most 100 records. The result was truncated."],
    ["parts", false, "Active MergeTree parts, grouped by table and partition. Sizes are in bytes. Diagnostic lists show at most 200 records."],
    ["constructor", false, "Diagnostic lists show at most 200 records."],
  ])("%s truncated %s ends its footnote as told", (view, truncated, text) => {
    expect(clickhouseFootnote(view, truncated)).toBe(text);
  });

  it.each<[string, string, number]>([
    ["queries", "Running queries", 5],
    ["merges", "Merges", 5],
    ["indexes", "Data skipping indexes", 30],
    ["replicas", "Replicas", 30],
    ["extra", "extra", 30],
  ])("%s is titled %s and reloads at least every %i seconds", (view, title, floor) => {
    expect(viewText(view).title).toBe(title);
    expect(viewFloor(view)).toBe(floor);
  });
});
