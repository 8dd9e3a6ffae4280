import { describe, expect, it } from "vitest";
import type { ConnectionConfig, Environment } from "../backend/types";
import type { AutoConnect } from "../state/interfaceSettings";
import { launchConnectIds } from "./launch";

const list = (["production", "local", "staging", "development"] as Environment[]).map(
  (environment): ConnectionConfig => ({
    id: environment,
    name: environment,
    engine: "redis",
    environment,
    host: "localhost",
    port: 6379,
    read_only: false,
  }),
);

describe("launchConnectIds", () => {
  it.each<[AutoConnect, string[]]>([
    ["all", ["production", "local", "staging", "development"]],
    ["safe", ["local", "staging", "development"]],
    ["none", []],
  ])("with %s connects %j", (autoConnect, ids) => {
    expect(launchConnectIds(list, autoConnect)).toEqual(ids);
  });
});
