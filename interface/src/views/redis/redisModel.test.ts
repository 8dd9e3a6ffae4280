import { describe, expect, it } from "vitest";
import {
  appliedPattern,
  clientGroup,
  clientGroups,
  eventLabel,
  expiresText,
  fragmentationWarning,
  memoryCritical,
  overviewFigures,
  passesClientFilter,
  readClients,
  readVectors,
  sampleFootnote,
  shownParameters,
  slowest,
  slowlogEmptyText,
  thresholdText,
  vectorFigures,
  type Client,
} from "./redisModel";

const client = (fields: Record<string, unknown>): Client => readClients({ clients: [{ id: 1, addr: "10.0.0.1:5000", kind: "normal", ...fields }] }).clients[0] as Client;

describe("Redis memory rules", () => {
  it.each<[number, number, boolean]>([
    [90, 100, true],
    [89, 100, false],
    [100, 0, false],
  ])("used %i of %i is critical: %s", (used, max, critical) => {
    expect(memoryCritical(used, max)).toBe(critical);
  });

  it.each<[number | null, number, boolean]>([
    [1.6, 200 * 1048576, true],
    [1.6, 50 * 1048576, false],
    [1.5, 200 * 1048576, false],
    [null, 200 * 1048576, false],
  ])("fragmentation %s at %i bytes warns: %s", (ratio, used, warns) => {
    expect(fragmentationWarning(ratio, used)).toBe(warns);
  });

  const CUT = " · long key names passed the answer's size limit, so some keys were left out of the sample or its lists";
  it.each<[boolean, boolean, boolean, number, number, string]>([
    [true, false, false, 500, 500, "All 500 keys measured with SCAN and MEMORY USAGE"],
    [false, false, false, 2000, 123456, "2,000 of 123,456 keys sampled, estimates scaled to the whole database with SCAN and MEMORY USAGE"],
    [
      false,
      true,
      false,
      300,
      123456,
      "300 of 123,456 keys sampled before the view reached its time limit, estimates scaled to the whole database with SCAN and MEMORY USAGE",
    ],
    // Keys found but not measured: the sample is no longer complete.
    [false, false, true, 163, 200, `163 of 200 keys sampled, estimates scaled to the whole database with SCAN and MEMORY USAGE${CUT}`],
    // Every key measured, the lists cut.
    [true, false, true, 60, 60, `All 60 keys measured with SCAN and MEMORY USAGE${CUT}`],
  ])("a sample complete %s, time-limited %s, cut %s, of %i keys reads as a footnote", (complete, time_limited, truncated, scanned, keys, text) => {
    expect(sampleFootnote({ complete, time_limited, truncated, scanned }, keys)).toBe(text);
  });

  it("sums the keyspace and falls back to the report without series", () => {
    const figures = overviewFigures(
      { ops_per_second: 40, hit_ratio: 0.5, used_memory_bytes: 10, keyspace: [{ db: 0, keys: 10, expires: 4 }, { db: 1, keys: 5, expires: 1 }] },
      undefined,
    );
    expect(figures).toEqual({ operations: 40, used: 10, max: 0, hit: 0.5, keys: 15, expires: 5 });
  });
});

describe("the key browser", () => {
  it.each<[number, string]>([
    [-1, "no expiry"],
    [-2, "gone"],
    [90500, "1m 30s"],
  ])("a time to live of %i ms reads %s", (ttl, text) => {
    expect(expiresText(ttl)).toBe(text);
  });

  it.each<[string, string]>([
    ["  ", "*"],
    [" user:* ", "user:*"],
  ])("applying %j scans %s", (typed, pattern) => {
    expect(appliedPattern(typed)).toBe(pattern);
  });
});

describe("Redis clients", () => {
  it.each<[Record<string, unknown>, string]>([
    [{ name: "worker", library: "redis-py" }, "worker"],
    [{ library: "redis-py" }, "redis-py"],
    [{ addr: "[::1]:6000" }, "[::1]"],
  ])("%j groups as %s", (fields, group) => {
    expect(clientGroup(client(fields))).toBe(group);
  });

  it("counts the rows when connected is null, and orders groups by size", () => {
    const report = readClients({ clients: [{ id: 1, name: "a" }, { id: 2, name: "b" }, { id: 3, name: "b" }], connected: null });
    expect(report.connected).toBe(3);
    expect(clientGroups(report.clients)).toEqual([
      { group: "b", clients: 2 },
      { group: "a", clients: 1 },
    ]);
  });

  it.each<[Record<string, unknown>, "idle" | "pubsub" | "replication" | "blocked", boolean]>([
    [{ kind: "normal", idle_seconds: 3601 }, "idle", true],
    [{ kind: "normal", idle_seconds: 3600 }, "idle", false],
    [{ kind: "pubsub", idle_seconds: 3601 }, "idle", false],
    [{ kind: "primary" }, "replication", true],
    [{ kind: "blocked" }, "blocked", true],
  ])("%j passes %s: %s", (fields, kind, passes) => {
    expect(passesClientFilter(client(fields), kind, "")).toBe(passes);
  });
});

describe("the slow log", () => {
  it.each<[number | null, string, string]>([
    [null, "unknown", "No slow commands logged."],
    [-1, "off", "No slow commands logged."],
    [10000, "10.0 ms", "No slow commands logged: nothing took longer than 10.0 ms."],
  ])("threshold %s reads %s", (threshold, text, empty) => {
    expect(thresholdText(threshold)).toBe(text);
    expect(slowlogEmptyText(threshold)).toBe(empty);
  });

  it("takes the first of equally slow entries, and cuts labels to 80 characters", () => {
    expect(slowest([{ id: "a", duration_us: 5 }, { id: "b", duration_us: 9 }, { id: "c", duration_us: 9 }])?.id).toBe("b");
    expect(eventLabel({ command: "SET", args: ["SET", "k", "v".repeat(100)] })).toHaveLength(80);
  });
});

describe("Redis vectors", () => {
  it("shows M in upper case among the parameters, and sums only what is reported", () => {
    const report = readVectors({
      indexes: [
        { name: "docs", vector_fields: [{ name: "v", parameters: [["M", "16"], ["INITIAL_CAP", "10"], ["ef_runtime", 10]] }], documents: 5, failures: 1, vector_bytes: null },
        { name: "text", vector_fields: [], documents: 9, failures: 2 },
      ],
      vector_sets: null,
      used_memory: 100,
    });
    expect(shownParameters(report.indexes[0]?.vector_fields[0] ?? { parameters: [] })).toBe("M 16 · ef_runtime 10");
    expect(vectorFigures(report)).toMatchObject({ vectorIndexes: 1, fields: 1, documents: 5, reported: false, failures: 3 });
  });
});
