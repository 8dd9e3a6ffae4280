import { describe, expect, it } from "vitest";
import { channelTitle, indexesFootnote, querySummary, readOverview, rowMatches, viewTitle } from "./mysqlModel";

describe("the MySQL row filter", () => {
  it.each<[string, string, boolean]>([
    ["", "anything", true],
    ["SCHEMA", "a field name but no value", true],
    ["orders", "a value", true],
    ["ORD", "a value in another case", true],
    ["missing", "nothing", false],
  ])("%s matches %s: %s", (filter, _case, passes) => {
    expect(rowMatches(filter, { schema: "shop", name: "orders" })).toBe(passes);
  });
});

describe("the query summary", () => {
  it.each<[number, boolean]>([
    [100, false],
    [101, true],
  ])("of %i characters is folded: %s", (length, folded) => {
    const query = "é".repeat(length);
    expect(querySummary(query)).toBe(folded ? `${"é".repeat(100)}…` : query);
  });
});

describe("replica channel titles", () => {
  it.each<[Record<string, string>, string]>([
    [{ Channel_Name: "east", Connection_name: "west" }, "east"],
    [{ Channel_Name: "", Connection_name: "west" }, "west"],
    [{ Connection_name: "" }, "Channel 1"],
  ])("%j is %s", (channel, title) => {
    expect(channelTitle(channel, 0)).toBe(title);
  });
});

describe("view titles and footnotes", () => {
  it.each<[string, string]>([
    ["innodb", "InnoDB"],
    ["replication", "Replication"],
    ["extra", "extra"],
    ["constructor", "constructor"],
  ])("%s is titled %s", (view, title) => {
    expect(viewTitle(view)).toBe(title);
  });

  it("adds the unavailable sentence only without usage statistics", () => {
    expect(indexesFootnote(true)).not.toContain("unavailable");
    expect(indexesFootnote(false)).toMatch(/ Index usage statistics are unavailable for this connection\.$/);
  });

  it("reads missing overview counts as absent, the questions as 0", () => {
    const overview = readOverview({ connections: 3, database: null });
    expect(overview).toMatchObject({ questions: 0, connections: 3, max_connections: null, database: null, insights: [] });
  });
});
