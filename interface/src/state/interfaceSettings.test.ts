import { describe, expect, it } from "vitest";
import { DEFAULT_SETTINGS, parseInterfaceSettings, type InterfaceSettings } from "./interfaceSettings";

describe("parseInterfaceSettings", () => {
  it("has the documented defaults", () => {
    expect(DEFAULT_SETTINGS).toEqual({
      theme: "system",
      refreshSeconds: 5,
      startup: "dashboard",
      autoConnect: "safe",
      lastConnection: null,
      autoUpdate: true,
      seenVersion: null,
    });
  });

  it.each<[string, string | null, Partial<InterfaceSettings>]>([
    ["nothing stored", null, {}],
    ["only a light theme", '{"theme":"light"}', { theme: "light" }],
    [
      "every field",
      '{"theme":"dark","refreshSeconds":0,"startup":"last","autoConnect":"all","lastConnection":"c1","autoUpdate":false,"seenVersion":"1.2.0"}',
      {
        theme: "dark",
        refreshSeconds: 0,
        startup: "last",
        autoConnect: "all",
        lastConnection: "c1",
        autoUpdate: false,
        seenVersion: "1.2.0",
      },
    ],
    ["text that does not parse", '{"theme":"light"', {}],
    ["an array", '["light"]', {}],
    ["a JSON text", '"dark"', {}],
    ["JSON null", "null", {}],
    [
      "values outside each field's set",
      '{"theme":"purple","refreshSeconds":7,"startup":"x","autoConnect":true,"lastConnection":5,"autoUpdate":"no","seenVersion":{}}',
      {},
    ],
    ["a refresh interval as text", '{"refreshSeconds":"10"}', {}],
    ["nulls where allowed", '{"lastConnection":null,"seenVersion":null,"theme":"light"}', { theme: "light" }],
    ["unknown fields beside a valid one", '{"autoConnect":"none","zoom":2}', { autoConnect: "none" }],
  ])("reads %s", (_case, text, overrides) => {
    expect(parseInterfaceSettings(text)).toEqual({ ...DEFAULT_SETTINGS, ...overrides });
  });

  it("does not read fields from the prototype chain", () => {
    expect(parseInterfaceSettings('{"__proto__":{"theme":"light"}}').theme).toBe("system");
  });
});
