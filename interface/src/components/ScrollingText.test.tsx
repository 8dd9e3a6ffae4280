import { render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { scrollStopProps, useScrollStop, type ScrollStopKind } from "./ScrollingText";

function Box({ kind, children }: { kind: ScrollStopKind; children: ReactNode }) {
  const [ref, stop] = useScrollStop(kind);
  return (
    <div ref={ref} data-testid="box" {...scrollStopProps(stop, "Notes")}>
      {children}
    </div>
  );
}

/** The page has no layout here: the box's content is as wide and as tall as given, the box 100 by 100. */
function sized(content: { width: number; height: number }) {
  vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(content.width);
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(content.height);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(100);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(100);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("a scrolling box as a tab stop", () => {
  it.each<[ScrollStopKind, { width: number; height: number }, boolean, boolean]>([
    // kind, content size, holds a button, takes focus
    ["text", { width: 100, height: 400 }, false, true],
    ["text", { width: 900, height: 100 }, false, true],
    ["text", { width: 100, height: 400 }, true, false],
    ["text", { width: 100, height: 100 }, false, false],
    ["sideways", { width: 900, height: 100 }, true, true],
    ["sideways", { width: 100, height: 400 }, false, false],
  ])("%s box with content %j, a button inside %j: a stop %j", (kind, content, withButton, stop) => {
    sized(content);
    render(
      <Box kind={kind}>
        <p>Release notes</p>
        {withButton && <button type="button">Copy</button>}
      </Box>,
    );
    const box = screen.getByTestId("box");
    expect([box.getAttribute("tabindex"), box.getAttribute("role"), box.getAttribute("aria-label")]).toEqual(stop ? ["0", "region", "Notes"] : [null, null, null]);
  });
});
