import { describe, expect, it } from "vitest";
import { demoKeyspace, keyPatternOf, keyspaceRow, memorySample, sampleSizeOf, type DemoKey } from "./redisKeyspace";

describe("the demo keyspace", () => {
  it("holds the overview's 3,705 keys, 2,410 of them expiring, in the same order every time", () => {
    const keys = demoKeyspace();
    expect(keyspaceRow(keys)).toEqual({ db: 0, keys: 3705, expires: 2410 });
    expect(new Set(keys.map((each) => each.key)).size).toBe(3705);
    expect(demoKeyspace().slice(0, 5)).toEqual(keys.slice(0, 5));
  });

  it.each([
    ["session:user-1", "session:*"],
    ["a/b:c", "a/*"],
    ["queue|x", "queue|*"],
    [":leading", ":leading"],
    ["plain", "plain"],
  ])("groups %j under the pattern %j", (key, pattern) => {
    expect(keyPatternOf(key)).toBe(pattern);
  });

  it.each([
    [{ sample: 50 }, 100],
    [{ sample: 30000 }, 20000],
    [{ sample: 2.5 }, 2000],
    [{ sample: "10000" }, 2000],
    [null, 2000],
  ])("reads the sample size of %j as %i", (params, size) => {
    expect(sampleSizeOf(params)).toBe(size);
  });

  it("scales an incomplete sample to the whole keyspace and orders patterns and keys by bytes", () => {
    const key = (name: string, type: string, bytes: number): DemoKey => ({ key: name, type, ttl_ms: -1, bytes });
    // 600 keys: a sample of 500 stops after the first SCAN page.
    const keys = [key("b:1", "hash", 300), key("a:1", "string", 300), key("b:2", "set", 10), ...Array.from({ length: 597 }, (_, index) => key(`c:${index}`, "string", 1))];
    const sample = memorySample(keys, 500);
    expect([sample["scanned"], sample["complete"]]).toEqual([500, false]);
    expect(sample["patterns"]).toEqual([
      { pattern: "c:*", keys: 497, bytes: 497, estimated_bytes: 596, type: "string" },
      { pattern: "b:*", keys: 2, bytes: 310, estimated_bytes: 372, type: "hash" },
      { pattern: "a:*", keys: 1, bytes: 300, estimated_bytes: 360, type: "string" },
    ]);
    expect((sample["largest"] as { key: string }[]).slice(0, 3).map((each) => each.key)).toEqual(["a:1", "b:1", "b:2"]);
    expect(memorySample(keys, 1000)).toMatchObject({ scanned: 600, complete: true });
  });
});
