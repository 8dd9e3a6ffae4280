import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  // The lint tests run in plain Node, without a document.
  if (typeof window === "undefined") return;
  cleanup();
  window.localStorage.clear();
  delete document.documentElement.dataset["theme"];
});
