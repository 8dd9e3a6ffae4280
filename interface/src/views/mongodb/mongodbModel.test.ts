import { describe, expect, it } from "vitest";
import { canPageForward, listTitle, parseFilter, pickedCollection, previousSkip } from "./mongodbModel";

describe("the MongoDB document filter", () => {
  it.each<[string, string]>([
    ["[]", "Use a JSON filter object"],
    ["null", "Use a JSON filter object"],
    ["42", "Use a JSON filter object"],
    ['"text"', "Use a JSON filter object"],
  ])("%s is refused", (text, error) => {
    expect(parseFilter(text)).toEqual({ error });
  });

  it("gives the parser's own message for text that does not parse", () => {
    const outcome = parseFilter("{ status: ");
    expect("error" in outcome && outcome.error !== "Use a JSON filter object" && outcome.error !== "").toBe(true);
  });

  it("accepts an object", () => {
    expect(parseFilter(' { "status": { "$in": ["a"] } } ')).toEqual({ filter: { status: { $in: ["a"] } } });
  });
});

describe("the collection picker and paging", () => {
  it.each<[string[], string | null, string | null]>([
    [["a", "b"], "b", "b"],
    [["a", "b"], "dropped", "a"],
    [["a"], null, "a"],
    [[], "a", null],
  ])("listing %j with %s chosen picks %s", (names, chosen, picked) => {
    expect(pickedCollection(names, chosen)).toBe(picked);
  });

  it.each<[number, boolean, boolean]>([
    [0, true, true],
    [0, false, false],
    [1000000, true, false],
    [999950, true, true],
  ])("at skip %i with truncated %s Next is enabled: %s", (skip, truncated, enabled) => {
    expect(canPageForward(skip, truncated)).toBe(enabled);
  });

  it("pages back by 50 but not below 0, and counts the header from skip + 1", () => {
    expect([previousSkip(120), previousSkip(30)]).toEqual([70, 0]);
    expect(listTitle("documents", 150, 50)).toBe("Documents 151–200");
    expect(listTitle("documents", 150, 0)).toBe("Documents");
    expect(listTitle("indexes", 0, 3)).toBe("Index definitions");
    expect(listTitle("operations", 0, 3)).toBe("Current operations");
  });
});
