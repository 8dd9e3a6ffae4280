import { describe, expect, it } from "vitest";
import type { QueryHistory, QueryLibrary, SavedQuery } from "../backend/types";
import { MemoryStorage } from "../testing/MemoryStorage";
import {
  connectionHistory,
  connectionSaved,
  draftKey,
  filterHistory,
  filterSaved,
  legacyHistoryKey,
  readDraft,
  readLegacyHistory,
  removeLegacyHistory,
  stepHistory,
  writeDraft,
} from "./consoleLibrary";

const entry = (id: string, connection_id: string, input: string): QueryHistory => ({
  id,
  connection_id,
  engine: "postgres",
  input,
  started_at: 1,
  duration_ms: 1,
  success: true,
  rows: 0,
  error: null,
});
const saved = (id: string, name: string, fields: Partial<SavedQuery> = {}): SavedQuery => ({
  id,
  name,
  input: `SELECT ${name}`,
  engine: "postgres",
  connection_id: null,
  ...fields,
});

describe("console storage keys", () => {
  it("puts the connection id after the interface-state prefixes", () => {
    expect(draftKey("c1")).toBe("tavolk.console.draft.c1");
    expect(legacyHistoryKey("c1")).toBe("tavolk.console.history.c1");
  });

  it.each([
    [undefined, ""],
    ['"SELECT 1"', "SELECT 1"],
    ['"line\\nbreak"', "line\nbreak"],
    ["SELECT 1", ""],
    ["42", ""],
    ["null", ""],
  ])("reads the stored draft %j as %j", (stored, expected) => {
    const storage = new MemoryStorage(stored === undefined ? {} : { "tavolk.console.draft.c1": stored });
    expect(readDraft(storage, "c1")).toBe(expected);
  });

  it("writes the draft as a JSON text and survives a full storage", () => {
    const storage = new MemoryStorage();
    writeDraft(storage, "c1", 'say "hi"');
    expect(storage.getItem("tavolk.console.draft.c1")).toBe('"say \\"hi\\""');
    storage.failWrite = () => true;
    expect(() => {
      writeDraft(storage, "c1", "lost");
    }).not.toThrow();
  });

  it.each([
    [undefined, null],
    ["[]", null],
    ["not json", null],
    ['{"a":1}', null],
    ['["SELECT 1", 7, null, "SELECT 2"]', ["SELECT 1", "SELECT 2"]],
    ["[1, 2]", []],
  ])("reads the older history %j as %j", (stored, expected) => {
    const storage = new MemoryStorage(stored === undefined ? {} : { "tavolk.console.history.c1": stored });
    expect(readLegacyHistory(storage, "c1")).toEqual(expected);
  });

  it("removes the older history and ignores a storage that refuses", () => {
    const storage = new MemoryStorage({ "tavolk.console.history.c1": "[]" });
    removeLegacyHistory(storage, "c1");
    expect(storage.getItem("tavolk.console.history.c1")).toBeNull();
    storage.removeItem = () => {
      throw new Error("unavailable");
    };
    expect(() => {
      removeLegacyHistory(storage, "c1");
    }).not.toThrow();
  });
});

describe("the library a console shows", () => {
  const library: QueryLibrary = {
    history: [entry("h1", "c1", "SELECT 3"), entry("h2", "c2", "SELECT 2"), entry("h3", "c1", "select count(*)")],
    saved: [
      saved("s1", "shared"),
      saved("s2", "mine", { connection_id: "c1" }),
      saved("s3", "theirs", { connection_id: "c2" }),
      saved("s4", "redis", { engine: "redis" }),
    ],
  };

  it("keeps this connection's history in library order", () => {
    expect(connectionHistory(library, "c1").map((each) => each.id)).toEqual(["h1", "h3"]);
    expect(connectionHistory(null, "c1")).toEqual([]);
  });

  it("lists the engine's shared queries and this connection's own", () => {
    expect(connectionSaved(library, { id: "c1", engine: "postgres" }).map((each) => each.id)).toEqual(["s1", "s2"]);
    expect(connectionSaved(library, { id: "c9", engine: "redis" }).map((each) => each.id)).toEqual(["s4"]);
  });

  it.each([
    ["", ["h1", "h2", "h3"]],
    ["COUNT", ["h3"]],
    ["select 3", ["h1"]],
    ["nothing", []],
  ])("filters history by %j", (search, expected) => {
    expect(filterHistory(library.history, search).map((each) => each.id)).toEqual(expected);
  });

  it.each([
    ["MINE", ["s2"]],
    ["mine select", ["s2"]],
    ["select", ["s1", "s2", "s3", "s4"]],
  ])("filters saved queries by name and input with %j", (search, expected) => {
    expect(filterSaved(library.saved, search).map((each) => each.id)).toEqual(expected);
  });
});

describe("stepHistory", () => {
  it.each<[number, "older" | "newer", number, number]>([
    [-1, "older", 3, 0],
    [0, "older", 3, 1],
    [2, "older", 3, 2],
    [2, "newer", 3, 1],
    [0, "newer", 3, -1],
    [-1, "newer", 3, -1],
    [-1, "older", 0, -1],
  ])("from %i going %s through %i entries lands on %i", (cursor, direction, count, expected) => {
    expect(stepHistory(cursor, direction, count)).toBe(expected);
  });
});
