// The three Redis-protocol caches of the demo, built from one captured server:
// each keeps its own key names and flavour, and its overview, Memory and Keys
// views count the one keyspace it holds.

import type { JsonValue } from "../../backend/types";
import type { DemoDataSet } from "../dataSet";
import { demoKeyspace, keyspaceRow, type DemoKey } from "../redisKeyspace";
import captured from "./redis.json";

const base = captured as unknown as DemoDataSet;
const keyspace = demoKeyspace();

const objectAt = (payloads: DemoDataSet["payloads"], view: string): { [key: string]: JsonValue } => {
  const payload = payloads[view];
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) throw new Error(`the captured Redis set has no ${view} report`);
  return payload;
};

/** The captured set with its key names renamed by prefix, so each cache holds its own kind of keys. */
function variant(prefixes: Record<string, string>, server: Partial<DemoDataSet["server"]> = {}): DemoDataSet {
  const rename = (text: string) => {
    for (const [from, to] of Object.entries(prefixes)) if (text.startsWith(from)) return to + text.slice(from.length);
    return text;
  };
  const renamed = JSON.parse(JSON.stringify(base.payloads), (key, value: JsonValue) => {
    if ((key === "key" || key === "pattern") && typeof value === "string") return rename(value);
    // A slow command's arguments name keys too.
    if (key === "args" && Array.isArray(value)) return value.map((each) => (typeof each === "string" ? rename(each) : each));
    return value;
  }) as DemoDataSet["payloads"];
  const keys: DemoKey[] = keyspace.map((each) => ({ ...each, key: rename(each.key) }));
  Object.assign(objectAt(renamed, "overview"), server, { keyspace: [keyspaceRow(keys)] });
  Object.assign(objectAt(renamed, "memory"), { keys: keys.length });
  Object.assign(objectAt(renamed, "keys"), { keys: keys as unknown as JsonValue });
  return { ...base, server: { ...base.server, ...server }, payloads: renamed };
}

export const identitySessions = variant({});
export const apiRateLimits = variant({ "session:": "quota:client-", "rate:": "rate:api-key-" });
export const fraudCache = variant({ "session:": "velocity:card-", "rate:": "score:merchant-" }, { flavor: "Dragonfly", version: "1.24.0" });
