import { describe, expect, it } from "vitest";
import { reportBody, reportDetails, reportMailto, reportSubject, type ReportFacts } from "./report";

const facts = (change: Partial<ReportFacts>): ReportFacts => ({
  version: "1.0.1",
  os: null,
  userAgent: null,
  connections: [],
  servers: [],
  ...change,
});

describe("problem report", () => {
  it.each([
    ["no version, nothing else", facts({ version: null }), "Tavolk demo"],
    [
      "host OS names, unknown platforms unchanged",
      facts({ os: { platform: "linux", version: "6.1.0", arch: "x86_64" } }),
      "Tavolk 1.0.1\nLinux 6.1.0 (x86_64)",
    ],
    ["other platform", facts({ os: { platform: "freebsd", version: "14", arch: "arm64" } }), "Tavolk 1.0.1\nfreebsd 14 (arm64)"],
    ["browser", facts({ userAgent: "Mozilla/5.0" }), "Tavolk 1.0.1\nMozilla/5.0"],
    [
      "engines in first-seen order with counts, servers distinct and sorted",
      facts({
        connections: [{ engine: "postgres" }, { engine: "redis" }, { engine: "postgres" }],
        servers: [
          { flavor: "Redis", version: "7.0" },
          { flavor: "PostgreSQL", version: "16.2" },
          { flavor: "Redis", version: "7.0" },
        ],
      }),
      "Tavolk 1.0.1\nConnections: postgres ×2, redis ×1\nConnected servers: PostgreSQL 16.2, Redis 7.0",
    ],
  ])("details: %s", (_, given, expected) => {
    expect(reportDetails(given)).toBe(expected);
  });

  it("writes the body with or without details", () => {
    expect(reportBody("  it broke \n", "Tavolk 1.0.1")).toBe("it broke\n\n---\nTavolk 1.0.1\n");
    expect(reportBody("  it broke \n", null)).toBe("it broke\n");
  });

  it("trims the subject when no version is known", () => {
    expect(reportSubject(null)).toBe("Problem report: Tavolk");
    expect(reportSubject("1.0.1")).toBe("Problem report: Tavolk 1.0.1");
  });

  it("percent-encodes subject and body as URI components", () => {
    const address = reportMailto("Problem report: Tavolk 1.0.1", "a&b=c ü?\n#");
    expect(address).toBe(
      "mailto:support@tavolk.app?subject=Problem%20report%3A%20Tavolk%201.0.1&body=a%26b%3Dc%20%C3%BC%3F%0A%23",
    );
  });
});
