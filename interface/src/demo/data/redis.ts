// The three Redis-protocol caches of the demo, built from one captured server:
// each keeps its own key names and flavour.

import type { JsonValue } from "../../backend/types";
import type { DemoDataSet } from "../dataSet";
import captured from "./redis.json";

const base = captured as unknown as DemoDataSet;

/** The captured set with its key names renamed by prefix, so each cache holds its own kind of keys. */
function variant(prefixes: Record<string, string>, server: Partial<DemoDataSet["server"]> = {}): DemoDataSet {
  const rename = (text: string) => {
    for (const [from, to] of Object.entries(prefixes)) if (text.startsWith(from)) return to + text.slice(from.length);
    return text;
  };
  const renamed = JSON.parse(JSON.stringify(base.payloads), (key, value: JsonValue) =>
    (key === "key" || key === "pattern") && typeof value === "string" ? rename(value) : value,
  ) as DemoDataSet["payloads"];
  const overview = renamed["overview"];
  if (typeof overview === "object" && overview !== null && !Array.isArray(overview)) Object.assign(overview, server);
  return { ...base, server: { ...base.server, ...server }, payloads: renamed };
}

export const identitySessions = variant({});
export const apiRateLimits = variant({ "session:": "quota:client-", "rate:": "rate:api-key-" });
export const fraudCache = variant({ "session:": "velocity:card-", "rate:": "score:merchant-" }, { flavor: "Dragonfly", version: "1.24.0" });
