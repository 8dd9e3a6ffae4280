import { waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

// The interface's code is fetched after the start-up handshake leaves; here the fetch fails.
vi.mock("./boot", () => {
  throw new Error("Importing a module script failed.");
});

describe("the page's entry", () => {
  it("says plainly when the interface's code cannot be loaded", async () => {
    await import("./main");
    await waitFor(() => {
      expect(document.body.textContent).toMatch(/^Tavolk could not load its interface: .+/);
    });
  });
});
