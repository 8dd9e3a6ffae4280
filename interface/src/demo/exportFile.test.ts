import { describe, expect, it } from "vitest";
import type { JsonValue } from "../backend/types";
import { csvText } from "./exportFile";

describe("csvText", () => {
  it.each<[JsonValue, string]>([
    ["plain", '"plain"'],
    ['say "hi"', '"say ""hi"""'],
    ["=SUM(A1:A9)", `"'=SUM(A1:A9)"`],
    ["+49 30 1234", `"'+49 30 1234"`],
    ["  @cmd", `"'  @cmd"`],
    ["-x", `"'-x"`],
    ["-12.50", '"-12.50"'],
    ["+7", '"+7"'],
    // A number as a whole, the words of the floating-point reader included, is no formula.
    ["-Infinity", '"-Infinity"'],
    ["-nan", '"-nan"'],
    ["-.5", '"-.5"'],
    ["-5.", '"-5."'],
    ["-1e5", '"-1e5"'],
    ["-1e", `"'-1e"`],
    ["-0x10", `"'-0x10"`],
    // White space before a number makes the cell text; white space before = is still a formula.
    ["  -5", `"'  -5"`],
    ["\u00a0=x", `"'\u00a0=x"`],
    ["\ufeff=1", '"\ufeff=1"'],
    ["a=b", '"a=b"'],
    ["line\r\nbreak", '"line\r\nbreak"'],
    [null, '""'],
    [42, '"42"'],
  ])("writes the cell %j as %s", (cell, expected) => {
    expect(csvText(["c"], [[cell]])).toBe(`"c"\r\n${expected}\r\n`);
  });

  it("ends every line, the last included, with CR LF", () => {
    expect(csvText(["a", "b"], [["1", "2"], ["3", "4"]])).toBe('"a","b"\r\n"1","2"\r\n"3","4"\r\n');
  });
});
