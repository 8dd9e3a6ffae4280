import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../testing/MemoryStorage";
import {
  UNSUPPORTED_RESTORED_SETTING,
  applyRestoredInterfaceState,
  collectInterfaceState,
  isInterfaceStateKey,
} from "./localState";

describe("isInterfaceStateKey", () => {
  it.each([
    ["tavolk.settings", true],
    ["tavolk.flavors", true],
    ["tavolk.group-by", true],
    ["tavolk.console.draft.4f6c", true],
    ["tavolk.console.history.4f6c", true],
    ["tavolk.console.draft.", true],
    ["tavolk.recovery.generation", false],
    ["tavolk.demo.groups", false],
    ["tavolk.demo.queries", false],
    ["tavolk.settings.old", false],
    ["tavolk.console.other", false],
    ["Tavolk.settings", false],
    ["other", false],
  ])("%s → %s", (key, expected) => {
    expect(isInterfaceStateKey(key)).toBe(expected);
  });
});

describe("collectInterfaceState", () => {
  it("takes every interface key and nothing else", () => {
    const storage = new MemoryStorage({
      "tavolk.group-by": "group",
      "tavolk.recovery.generation": "t1",
      "tavolk.settings": '{"theme":"dark"}',
      "tavolk.demo.groups": "[]",
      "tavolk.console.draft.c1": '"select 1"',
      unrelated: "x",
    });
    expect(collectInterfaceState(storage)).toEqual({
      values: {
        "tavolk.console.draft.c1": '"select 1"',
        "tavolk.group-by": "group",
        "tavolk.settings": '{"theme":"dark"}',
      },
    });
  });
});

describe("applyRestoredInterfaceState", () => {
  const current = {
    "tavolk.settings": '{"theme":"light","autoConnect":"all"}',
    "tavolk.flavors": '{"c1":"MariaDB"}',
    "tavolk.console.draft.c1": '"select 1"',
    "tavolk.recovery.generation": "old-token",
    "tavolk.demo.queries": '{"history":[],"saved":[]}',
  };
  const untouched = {
    "tavolk.recovery.generation": "old-token",
    "tavolk.demo.queries": '{"history":[],"saved":[]}',
  };

  it.each<[string, Record<string, string>, Record<string, string>]>([
    [
      "keeps the restored preferences but turns automatic connections off",
      { "tavolk.settings": '{"theme":"dark","autoConnect":"all","refreshSeconds":10}', "tavolk.group-by": "group" },
      {
        "tavolk.settings": '{"theme":"dark","autoConnect":"none","refreshSeconds":10}',
        "tavolk.group-by": "group",
      },
    ],
    ["writes settings even when none were restored", {}, { "tavolk.settings": '{"autoConnect":"none"}' }],
    [
      "starts from empty settings when the restored ones are unreadable",
      { "tavolk.settings": "{oops" },
      { "tavolk.settings": '{"autoConnect":"none"}' },
    ],
    [
      "starts from empty settings when the restored ones are an array",
      { "tavolk.settings": '["dark"]' },
      { "tavolk.settings": '{"autoConnect":"none"}' },
    ],
    [
      "replaces drafts and history keys wholesale",
      { "tavolk.console.history.c2": '["select 2"]' },
      { "tavolk.console.history.c2": '["select 2"]', "tavolk.settings": '{"autoConnect":"none"}' },
    ],
  ])("%s", (_case, restored, expected) => {
    const storage = new MemoryStorage(current);
    applyRestoredInterfaceState({ values: restored }, storage);
    expect(storage.snapshot()).toEqual({ ...untouched, ...expected });
  });

  it.each(["tavolk.recovery.generation", "tavolk.demo.groups", "session"])(
    "refuses a restored %s key and changes nothing",
    (key) => {
      const storage = new MemoryStorage(current);
      expect(() => {
        applyRestoredInterfaceState({ values: { "tavolk.group-by": "group", [key]: "x" } }, storage);
      }).toThrow(UNSUPPORTED_RESTORED_SETTING);
      expect(storage.snapshot()).toEqual(current);
    },
  );

  it("puts the previous state back when a write fails and reports that failure", () => {
    const storage = new MemoryStorage(current);
    let failures = 0;
    storage.failWrite = (key) => {
      if (key !== "tavolk.group-by") return false;
      failures += 1;
      return true;
    };
    expect(() => {
      applyRestoredInterfaceState({ values: { "tavolk.group-by": "group" } }, storage);
    }).toThrow("The quota has been exceeded.");
    expect(failures).toBe(1);
    expect(storage.snapshot()).toEqual(current);
  });

  it("reports the first failure even when putting the state back fails too", () => {
    const storage = new MemoryStorage(current);
    let writes = 0;
    storage.failWrite = () => {
      writes += 1;
      return true;
    };
    expect(() => {
      applyRestoredInterfaceState({ values: {} }, storage);
    }).toThrow("The quota has been exceeded.");
    expect(writes).toBe(2);
  });
});
