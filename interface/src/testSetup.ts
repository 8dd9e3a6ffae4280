import { cleanup } from "@testing-library/react";
import { afterEach, beforeAll } from "vitest";
import { loadLazyModules } from "./frame/lazyComponent";

// A screen fetched on first use is loaded before any test renders it: a test then
// waits for what the screen does, never for the module transform of a busy machine.
// Loading is work, not a wait: the bound only keeps a broken import from hanging the run.
beforeAll(loadLazyModules, 120_000);

afterEach(() => {
  // The lint tests run in plain Node, without a document.
  if (typeof window === "undefined") return;
  cleanup();
  window.localStorage.clear();
  delete document.documentElement.dataset["theme"];
});
