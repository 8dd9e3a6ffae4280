import { describe, expect, it } from "vitest";
import type { ConnectionConfig, Environment } from "../backend/types";
import { connectionSections, readGroupBy, sortByOrder } from "./grouping";

function connection(id: string, environment: Environment, order?: number, group?: string | null): ConnectionConfig {
  return {
    id,
    name: id,
    engine: "postgres",
    environment,
    host: "localhost",
    port: 5432,
    read_only: false,
    ...(order === undefined ? {} : { order }),
    ...(group === undefined ? {} : { group }),
  };
}

const sections = (list: ConnectionConfig[], by: "environment" | "group") =>
  connectionSections(list, by).map((section) => [section.title, section.connections.map((config) => config.id)]);

describe("readGroupBy", () => {
  it.each<[string | null, string]>([
    ["group", "group"],
    ["environment", "environment"],
    [null, "environment"],
    ["Group", "environment"],
    ['"group"', "environment"],
  ])("reads %j as %s", (text, groupBy) => {
    expect(readGroupBy(text)).toBe(groupBy);
  });
});

describe("sortByOrder", () => {
  it("sorts ascending, counts an absent order as 0 and keeps ties in list order", () => {
    const list = [
      connection("a", "local", 5),
      connection("b", "local"),
      connection("c", "local", -1),
      connection("d", "local", 0),
      connection("e", "local", 5),
    ];
    expect(sortByOrder(list).map((config) => config.id)).toEqual(["c", "b", "d", "a", "e"]);
  });
});

describe("connectionSections", () => {
  it.each<[string, ConnectionConfig[], "environment" | "group", [string, string[]][]]>([
    [
      "environments in the fixed order, empty ones skipped",
      [
        connection("dev", "development", 1),
        connection("prod-2", "production", 3),
        connection("local", "local", 0),
        connection("prod-1", "production", 2),
      ],
      "environment",
      [
        ["Production", ["prod-1", "prod-2"]],
        ["Development", ["dev"]],
        ["Local", ["local"]],
      ],
    ],
    [
      "groups in the order of their first connection, the ungrouped one headed Ungrouped",
      [
        connection("loose", "local", 1),
        connection("pay-2", "production", 2, "Payments"),
        connection("pay-1", "staging", 0, "Payments"),
      ],
      "group",
      [
        ["Payments", ["pay-1", "pay-2"]],
        ["Ungrouped", ["loose"]],
      ],
    ],
    [
      "a null group and an empty group are the same ungrouped section",
      [connection("x", "local", 0, null), connection("y", "local", 1, "Platform"), connection("z", "local", 2, "")],
      "group",
      [
        ["Ungrouped", ["x", "z"]],
        ["Platform", ["y"]],
      ],
    ],
    ["no connections, no sections", [], "group", []],
  ])("%s", (_case, list, by, expected) => {
    expect(sections(list, by)).toEqual(expected);
  });
});
