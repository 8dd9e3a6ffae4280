import { describe, expect, it } from "vitest";
import {
  dropIndexSql,
  foreignKeyIndexSql,
  freeSpace,
  indexSizeText,
  issueNote,
  primaryKeyText,
  quickCheckOutcome,
  quoteIdentifier,
  readPragmas,
  readTables,
  sortTables,
  tablesFootnote,
  type SqliteTable,
} from "./sqliteModel";

const table = (fields: Partial<SqliteTable>): SqliteTable => ({ ...readTables({ tables: [{ name: "t", kind: "table" }] }).tables[0], ...fields }) as SqliteTable;

describe("free pages", () => {
  it.each<[string, number, number, number, boolean]>([
    // 1280 pages of 4096 bytes are 5 MiB.
    ["30 % free but only 5 MiB", 1280, 4096, 4267, false],
    ["30 % free and 20 MiB", 5120, 4096, 17067, true],
    ["20 MiB but 10 % free", 5120, 4096, 51200, false],
  ])("%s warns: %s", (_case, free, pageSize, pages, warning) => {
    const space = freeSpace({ freelist_count: free, page_size: pageSize, page_count: pages });
    expect(space.warning).toBe(warning);
    expect(space.bytes).toBe(free * pageSize);
  });

  it("reads the share of an empty file as 0", () => {
    expect(freeSpace({ freelist_count: 0, page_size: 4096, page_count: 0 })).toEqual({ bytes: 0, share: 0, warning: false });
  });
});

describe("tables", () => {
  it("sorts by data and index bytes together, nulls as 0, ties by rows", () => {
    const tables = [
      table({ name: "small", bytes: 10, index_bytes: null, rows: 1 }),
      table({ name: "virtual", kind: "virtual", bytes: null, index_bytes: null, rows: null }),
      table({ name: "big", bytes: 50, index_bytes: 50, rows: 5 }),
      table({ name: "tie", bytes: 100, index_bytes: 0, rows: 9 }),
    ];
    expect(sortTables(tables).map((each) => each.name)).toEqual(["tie", "big", "small", "virtual"]);
  });

  it.each<[Partial<SqliteTable>, string, boolean]>([
    [{ kind: "virtual", primary_key: [] }, "—", true],
    [{ kind: "table", primary_key: [] }, "rowid", true],
    [{ kind: "table", primary_key: ["order_id", "line"] }, "order_id, line", false],
  ])("shows the primary key of %j as %s", (fields, text, muted) => {
    expect(primaryKeyText(table(fields))).toEqual({ text, muted });
  });

  it.each<[boolean, boolean, string]>([
    [true, true, "Row counts come from sqlite_stat1 where marked estimated, otherwise they are counted."],
    [
      false,
      false,
      "ANALYZE has never run: row counts are counted, which stops after a few seconds on big files. Sizes are not shown: the file is too large to measure in a few seconds.",
    ],
  ])("writes the footnote for analyzed %s, sizes known %s", (analyzed, sizes, text) => {
    expect(tablesFootnote({ analyzed, sizes_known: sizes })).toBe(text);
  });
});

describe("indexes", () => {
  it.each<[string, string]>([
    ["orders", '"orders"'],
    ["Order Items", '"Order Items"'],
    ['say "hi"', '"say ""hi"""'],
  ])("quotes %s as %s", (name, quoted) => {
    expect(quoteIdentifier(name)).toBe(quoted);
  });

  it("quotes every identifier of the suggested CREATE and DROP INDEX, the generated name too", () => {
    expect(foreignKeyIndexSql({ table: "order items", columns: ["customer id", "Region"] })).toBe(
      'CREATE INDEX "order items_customer id_Region" ON "order items" ("customer id", "Region");',
    );
    expect(foreignKeyIndexSql({ table: 'we"ird', columns: ["a"] })).toBe('CREATE INDEX "we""ird_a" ON "we""ird" ("a");');
    expect(dropIndexSql("idx; DROP TABLE x")).toBe('DROP INDEX "idx; DROP TABLE x";');
  });

  it.each<["duplicate" | "redundant", string]>([
    ["duplicate", 'Same columns as orders_customer. DROP INDEX "orders_customer_2" saves the space and the work on every write.'],
    ["redundant", 'Its columns lead orders_customer, which answers the same lookups. DROP INDEX "orders_customer_2" saves the space and the work on every write.'],
  ])("explains a %s index", (issue, note) => {
    expect(issueNote({ issue, covered_by: "orders_customer", name: "orders_customer_2" })).toBe(note);
    expect(issueNote({ issue: null, covered_by: null, name: "x" })).toBeNull();
  });

  it.each<[number | null, string, string]>([
    [2048, "index", "2.0 kB"],
    [null, "primary key", "in the table"],
    [null, "unique", "—"],
  ])("shows size %j of a %s index as %s", (bytes, origin, text) => {
    expect(indexSizeText({ bytes, origin }, (value) => `${(value / 1024).toFixed(1)} kB`)).toBe(text);
  });
});

describe("pragmas and the quick check", () => {
  it.each<[string[], string]>([
    [["ok"], "No problems found."],
    [[], "0 problems: "],
    [["row 3 missing from index i"], "1 problem: row 3 missing from index i"],
    [["a", "b", "c", "d", "e"], "5 problems: a; b; c; d; e"],
    [["a", "b", "c", "d", "e", "f"], "6 problems: a; b; c; d; e…"],
  ])("reads the check %j as %s", (lines, text) => {
    expect(quickCheckOutcome(lines)).toBe(text);
  });

  it("reads the check only when the report carries it", () => {
    expect(readPragmas({ pragmas: [{ name: "page_size", value: "4096", description: "bytes" }], check: null })).toEqual({
      pragmas: [{ name: "page_size", value: "4096", description: "bytes" }],
      check: null,
    });
    expect(readPragmas({ pragmas: [], check: ["ok"] }).check).toEqual(["ok"]);
  });
});
