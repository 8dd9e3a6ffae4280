import { describe, expect, it } from "vitest";
import {
  caretBlock,
  documentSummary,
  documentsHeading,
  groupDecimal,
  moreItemsLine,
  readSqlOutput,
  scalarReplyText,
  statementSummary,
  statementTsv,
  statementsFootnote,
  totalLine,
  truncationNote,
  caretCluster,
  clusterColumns,
  clustersOf,
  type RedisReply,
} from "./consoleOutput";

describe("caretBlock", () => {
  it.each([
    // The second line is two blanks and x: the caret stands under the x.
    ["SELECT\n  x", 10, `line 2:   x\n${" ".repeat(10)}^`],
    ["SELEC 1", 1, "line 1: SELEC 1\n        ^"],
    ["SELECT 1;\nSELEC 2;", 11, "line 2: SELEC 2;\n        ^"],
    // Characters, not UTF-16 units: the mathematical x counts once, and takes one column.
    ["SELECT '𝑥' x y", 13, "line 1: SELECT '𝑥' x y\n                    ^"],
    // Tabs stay tabs, so the caret reaches the tab stops the line reaches.
    ["select\t1,\t\t2,\tnosuchcol from (select 1) s", 15, "line 1: select\t1,\t\t2,\tnosuchcol from (select 1) s\n              \t  \t\t  \t^"],
    // Wide and fullwidth characters take two columns: the ideographs, the fullwidth letter, the emoji.
    ["SELECT '漢字Ａ😀' AS x, y", 18, "line 1: SELECT '漢字Ａ😀' AS x, y\n" + " ".repeat(8 + 8 + 2 * 4 + 5) + "^"],
    ["a\n\t한 b", 6, "line 2: \t한 b\n        \t   ^"],
    // Combining marks, zero-width characters and emoji sequences: one column per character a reader sees.
    ["select 'e\u0301e\u0301e\u0301e\u0301' as a, nosuchcol", 25, "line 1: select 'e\u0301e\u0301e\u0301e\u0301' as a, nosuchcol\n" + " ".repeat(8 + 8 + 4 + 8) + "^"],
    ["select 'a\u200b\u200b\u200bb' as a, nosuchcol", 22, "line 1: select 'a\u200b\u200b\u200bb' as a, nosuchcol\n" + " ".repeat(8 + 8 + 2 + 8) + "^"],
    ["select '👨\u200d👩\u200d👧\u200d👦' as a, nosuchcol", 24, "line 1: select '👨\u200d👩\u200d👧\u200d👦' as a, nosuchcol\n" + " ".repeat(8 + 8 + 2 + 8) + "^"],
    ["select '❤\ufe0f' x", 13, "line 1: select '❤\ufe0f' x\n" + " ".repeat(8 + 8 + 2 + 2) + "^"],
    // Past the end: the caret follows the last character.
    ["SELECT", 40, "line 1: SELECT\n              ^"],
    ["a\r\nbad", 4, "line 2: bad\n        ^"],
  ])("%j at %i", (input, position, expected) => {
    expect(caretBlock(input, position)).toBe(expected);
  });
});

describe("clusterColumns", () => {
  it.each([
    ["a", 1],
    ["e\u0301", 1],
    ["\u0301", 0],
    ["\u200b", 0],
    ["\u200d", 0],
    ["\ufe0f", 0],
    ["漢", 2],
    ["Ａ", 2],
    ["😀", 2],
    ["👨\u200d👩\u200d👧\u200d👦", 2],
    ["❤\ufe0f", 2],
    ["❤", 1],
    ["1\ufe0f\u20e3", 2],
    ["🇯🇵", 2],
    ["한", 2],
  ])("%j takes %i", (cluster, columns) => {
    expect(clusterColumns(cluster)).toBe(columns);
  });

  it("cuts a text into the characters a reader sees", () => {
    expect(clustersOf("ae\u0301👨\u200d👩\u200d👧\u200d👦\tb")).toEqual(["a", "e\u0301", "👨\u200d👩\u200d👧\u200d👦", "\t", "b"]);
  });
});

describe("caretCluster", () => {
  it.each([
    ["abc", "", { start: 0, end: 1, edge: "left" }],
    ["abc", "ab", { start: 2, end: 3, edge: "left" }],
    // A position on the mark of e + U+0301 names the whole character.
    ["xe\u0301y", "xe", { start: 1, end: 3, edge: "left" }],
    ["👨\u200d👩\u200d👧\u200d👦 x", "👨\u200d👩\u200d👧\u200d👦 ", { start: 12, end: 13, edge: "left" }],
    // Past the end the caret follows the last character.
    ["ab", "ab", { start: 1, end: 2, edge: "right" }],
    ["a😀", "a😀", { start: 1, end: 3, edge: "right" }],
    ["", "", null],
  ])("%j after %j", (line, before, expected) => {
    expect(caretCluster(line, before)).toEqual(expected);
  });
});

describe("statementTsv", () => {
  it("writes the header, one line per row, tabs and line breaks as blanks and null as empty", () => {
    expect(statementTsv(["id", "note\tx"], [["1", "a\tb\nc"], ["2", null], [null, "d\r\ne"]])).toBe(
      "id\tnote x\n1\ta b c\n2\t\n\td  e",
    );
  });

  it("is the header alone without rows", () => {
    expect(statementTsv(["a", "b"], [])).toBe("a\tb");
  });
});

describe("statementSummary", () => {
  const rows = (count: number) => Array.from({ length: count }, () => ["x"]);
  it.each([
    [{ columns: ["a"], rows: rows(1), row_count: 1, truncated: false }, "1 row"],
    [{ columns: ["a"], rows: rows(0), row_count: 0, truncated: false }, "0 rows"],
    [{ columns: ["a"], rows: rows(3), row_count: 1234, truncated: false }, "1,234 rows"],
    [{ columns: ["a"], rows: rows(1000), row_count: 1000, truncated: true }, "1,000+ rows"],
    [{ columns: [], rows: [], row_count: 1, truncated: false }, "Done · 1 row affected"],
    [{ columns: [], rows: [], row_count: 0, truncated: false }, "Done · 0 rows affected"],
    [{ columns: [], rows: [], row_count: 25000, truncated: false }, "Done · 25,000 rows affected"],
  ])("%#: %s", (statement, expected) => {
    expect(statementSummary(statement)).toBe(expected);
  });
});

describe("footnotes and notes", () => {
  it.each([
    [{ statements: [], duration_ms: 1.5, read_only: false }, "0 statements · 1.50 ms"],
    [{ statements: [{}], duration_ms: 12, read_only: true }, "1 statement · 12.0 ms · Safe Mode"],
  ])("footnote %#", (output, expected) => {
    expect(statementsFootnote(output as Parameters<typeof statementsFootnote>[0])).toBe(expected);
  });

  it("groups a total at full precision and marks a lower bound", () => {
    expect(groupDecimal("12345678901234567890")).toBe("12,345,678,901,234,567,890");
    expect(groupDecimal("999")).toBe("999");
    expect(groupDecimal("about 10")).toBe("about 10");
    expect(totalLine({ total: "10000", total_relation: "gte", rows: [["a"], ["b"]] })).toBe(
      "10,000+ matching documents · showing 2",
    );
    expect(totalLine({ total: "2", total_relation: "eq", rows: [] })).toBe("2 matching documents · showing 0");
    expect(totalLine({ rows: [] })).toBeNull();
  });

  it("names the shown rows in the truncation note", () => {
    expect(truncationNote(1000)).toBe(
      "Showing and exporting the first 1,000 rows. Narrow the query or use your engine's row-limit syntax to see others.",
    );
  });
});

describe("documents", () => {
  it.each([
    [0, false, "0 documents"],
    [1, false, "1 document"],
    [1000, true, "1,000 documents+"],
  ])("heading for %i (truncated %s)", (count, truncated, expected) => {
    expect(documentsHeading(count, truncated)).toBe(expected);
  });

  it("summarises a document by its first 120 characters of compact JSON", () => {
    const document = { _id: { $oid: "65f0" }, note: "é".repeat(200) };
    const summary = documentSummary(document, 2);
    expect(summary.startsWith('#3 {"_id":{"$oid":"65f0"},"note":"ééé')).toBe(true);
    expect(Array.from(summary)).toHaveLength(3 + 120);
  });
});

describe("Redis replies", () => {
  it.each<[RedisReply, string | null]>([
    [{ type: "nil" }, "(nil)"],
    [{ type: "integer", value: 42 }, "(integer) 42"],
    // Beyond 2^53 the back end sends the digits, which a JSON number would round.
    [{ type: "integer", value: "9007199254740993" }, "(integer) 9007199254740993"],
    [{ type: "double", value: 1.5 }, "(double) 1.5"],
    [{ type: "boolean", value: false }, "(false)"],
    [{ type: "status", value: "OK" }, "OK"],
    [{ type: "error", value: "WRONGTYPE no" }, "(error) WRONGTYPE no"],
    [{ type: "refused", value: "Safe Mode refuses SET" }, "Safe Mode refuses SET"],
    [{ type: "string", value: "hello", binary: false, bytes: 5 }, '"hello"'],
    [{ type: "string", value: "\\x00\\xff", binary: true, bytes: 2048 }, '"\\x00\\xff" (binary, 2,048 bytes)'],
    [{ type: "array", items: [], total: 0 }, null],
    [{ type: "verbatim" }, null],
  ])("%j", (reply, expected) => {
    expect(scalarReplyText(reply)).toBe(expected);
  });

  it("counts the items a reply left out", () => {
    expect(moreItemsLine(5000, 1000)).toBe("… 4,000 more");
    expect(moreItemsLine(3, 3)).toBeNull();
  });
});

describe("readSqlOutput", () => {
  it("keeps a well-formed answer and its error", () => {
    const output = readSqlOutput({
      statements: [{ columns: ["a"], rows: [["1"], [null]], row_count: 2, truncated: false }],
      error: { message: "boom", code: "42601", detail: null, hint: null, position: 3 },
      read_only: true,
      duration_ms: 4,
    });
    expect(output.statements[0]?.rows).toEqual([["1"], [null]]);
    expect(output.error?.position).toBe(3);
    expect(output.read_only).toBe(true);
    expect("next_page_offset" in output).toBe(false);
  });

  it("reads a misshapen answer as empty instead of failing", () => {
    expect(readSqlOutput("text")).toMatchObject({ statements: [], error: null, read_only: false });
    expect(readSqlOutput({ statements: [{ columns: "a", rows: [[1, { x: 1 }]] }], error: "bad" })).toMatchObject({
      statements: [{ columns: [], rows: [["1", '{"x":1}']], row_count: 0, truncated: false }],
      error: null,
    });
  });
});
