import { siPostgresql } from "simple-icons";
import { describe, expect, it } from "vitest";
import { splitSubpaths } from "./svgPath";

describe("splitting a path into subpaths", () => {
  it.each<[string, string, string[]]>([
    ["one absolute subpath", "M1 2L3 4Z", ["M1 2L3 4Z"]],
    ["a relative move after a close starts from the closed subpath's start", "M10 10l5 0zm2 3h1", ["M10 10l5 0Z", "M12 13h1"]],
    ["a relative move without a close starts from the current point", "M1 1l4 4m1 1l1 0", ["M1 1l4 4", "M6 6l1 0"]],
    ["pairs after a move are lines", "m1 1 2 2 3 3", ["M1 1l2 2l3 3"]],
    ["packed arc flags and numbers without separators", "M0 0a1 1 0 011-1.5l.5-2", ["M0 0a1 1 0 0 1 1 -1.5l0.5 -2"]],
  ])("%s", (_name, data, expected) => {
    expect(splitSubpaths(data)).toEqual(expected);
  });

  it.each([
    ["1 2", "a path must begin with a command"],
    ["M1, x", "not a number at 4 of the path"],
    ["M0 0a1 1 0 2 1 3 3", "not a number at 11 of the path"],
    ["M0 0K1", "unknown path command K"],
  ])("refuses %j", (data, message) => {
    expect(() => splitSubpaths(data)).toThrow(message);
  });

  it("finds the PostgreSQL mark's outline, its seven inner areas and its two eyes", () => {
    expect(splitSubpaths(siPostgresql.path)).toHaveLength(10);
  });
});
