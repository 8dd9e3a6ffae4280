import { describe, expect, it } from "vitest";
import type { EngineKind } from "../backend/types";
import {
  MISSING,
  collapseWhitespace,
  shortLine,
  connectionAddress,
  environmentLabels,
  formatBytes,
  formatMilliseconds,
  formatNumber,
  formatPercent,
  formatSeconds,
  matchesAllWords,
} from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 kB"],
    [1536, "1.5 kB"],
    // The decimal is chosen before rounding: 99.999 kB keeps one.
    [102399, "100.0 kB"],
    [102400, "100 kB"],
    [150000, "146 kB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
    [2 * 1024 ** 4, "2.0 TB"],
    [2048 * 1024 ** 4, "2048 TB"],
    [null, MISSING],
    [undefined, MISSING],
    [Number.NaN, MISSING],
  ])("%s → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatSeconds", () => {
  it.each([
    [0, "0s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [86399, "23h 59m"],
    [86400, "1d 0h"],
    [3 * 86400 + 5 * 3600 + 59, "3d 5h"],
    [-12, "0s"],
    [null, MISSING],
  ])("%s → %s", (seconds, text) => {
    expect(formatSeconds(seconds)).toBe(text);
  });
});

describe("formatNumber", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1234567, "1,234,567"],
    [-9876.5, "-9,876.5"],
    [null, MISSING],
  ])("%s → %s", (value, text) => {
    expect(formatNumber(value)).toBe(text);
  });
});

describe("formatPercent", () => {
  it.each([
    [0.1234, undefined, "12.3%"],
    [1, undefined, "100.0%"],
    [0.5, 0, "50%"],
    [0.123456, 2, "12.35%"],
    [null, undefined, MISSING],
  ])("%s with %s decimals → %s", (ratio, decimals, text) => {
    expect(formatPercent(ratio, decimals)).toBe(text);
  });
});

describe("formatMilliseconds", () => {
  it.each([
    [0.05, "50 µs"],
    [0.0004, "0 µs"],
    [0, "0.00 ms"],
    [0.1, "0.10 ms"],
    [9.994, "9.99 ms"],
    [10, "10.0 ms"],
    [999.94, "999.9 ms"],
    [1000, "1.00 s"],
    [59999, "60.00 s"],
    [60000, "1m 0s"],
    [61000, "1m 1s"],
    [3_600_000, "1h 0m"],
    [undefined, MISSING],
  ])("%s → %s", (ms, text) => {
    expect(formatMilliseconds(ms)).toBe(text);
  });
});

describe("environmentLabels", () => {
  it("names every environment", () => {
    expect(environmentLabels).toEqual({
      local: "Local",
      development: "Development",
      staging: "Staging",
      production: "Production",
    });
  });
});

describe("connectionAddress", () => {
  it.each<[EngineKind, string, number, string | null | undefined, string]>([
    ["postgres", "db.example.com", 5432, null, "db.example.com:5432"],
    ["redis", "localhost", 6379, "/ignored/path", "localhost:6379"],
    ["sqlite", "", 0, "~/data/reconciliation.db", "reconciliation.db"],
    ["sqlite", "", 0, "C:\\Users\\me\\notes.sqlite", "notes.sqlite"],
    ["vector", "", 0, "risk.tvec", "risk.tvec"],
    ["vector", "", 0, "", "no file"],
    ["sqlite", "", 0, null, "no file"],
    ["sqlite", "", 0, undefined, "no file"],
  ])("%s %s:%s %s → %s", (engine, host, port, path, text) => {
    expect(connectionAddress({ engine, host, port, path })).toBe(text);
  });
});

describe("collapseWhitespace", () => {
  it.each([
    ["  select *\n\tfrom   t  ", "select * from t"],
    ["one", "one"],
    [" \n\t ", ""],
    ["a\u00a0\u2003b", "a b"],
  ])("%j → %j", (text, collapsed) => {
    expect(collapseWhitespace(text)).toBe(collapsed);
  });
});

describe("shortLine", () => {
  it.each([
    ["SELECT *\n  FROM payments", 40, "SELECT * FROM payments"],
    ["abcdef", 6, "abcdef"],
    ["abcdefg", 6, "abcde…"],
    ["😀😀😀😀", 3, "😀😀…"],
  ])("%j cut to %i → %j", (text, limit, line) => {
    expect(shortLine(text, limit)).toBe(line);
  });
});

describe("matchesAllWords", () => {
  it.each<[string, (string | null | undefined)[], boolean]>([
    ["", ["anything"], true],
    ["   ", [], true],
    ["merch", ["merchant-core", "postgres"], true],
    ["MERCH post", ["merchant-core", "postgres"], true],
    ["merch mysql", ["merchant-core", "postgres"], false],
    ["core post", [null, "merchant-core", undefined, "postgres"], true],
    ["core", [null, undefined], false],
    ["e-c", ["merchant-core"], false],
  ])("%j in %j → %s", (filter, texts, matches) => {
    expect(matchesAllWords(filter, ...texts)).toBe(matches);
  });
});
