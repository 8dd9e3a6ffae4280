import { defineConfig } from "vitest/config";

// The end-to-end suite: real chromium against tavolk-test-host, one test at a
// time (each starts its own host and browser).
export default defineConfig({
  root: import.meta.dirname,
  test: {
    environment: "node",
    include: ["**/*.e2e.ts"],
    globalSetup: ["./globalSetup.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
