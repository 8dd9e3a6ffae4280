import { describe, expect, it } from "vitest";
import { keepInside, menuAnchor, rowText, shortcutModifier, type MenuRequest } from "./menuPlacement";

const element = { left: 40, top: 100, bottom: 130 };

describe("menuAnchor", () => {
  it.each<[string, MenuRequest, { x: number; y: number }]>([
    ["the pointer", { kind: "pointer", x: 300, y: 220 }, { x: 300, y: 220 }],
    ["a keyboard request, below the element", { kind: "keyboard" }, { x: 52, y: 130 }],
    ["a pointer position of zero, inside the element's top", { kind: "pointer", x: 0, y: 0 }, { x: 52, y: 112 }],
  ])("places %s", (_case, request, point) => {
    expect(menuAnchor(request, element)).toEqual(point);
  });
});

describe("keepInside", () => {
  const size = { width: 200, height: 300 };
  const view = { width: 1000, height: 700 };
  it.each<[{ x: number; y: number }, { x: number; y: number }]>([
    [{ x: 100, y: 100 }, { x: 100, y: 100 }],
    [{ x: 950, y: 600 }, { x: 792, y: 392 }],
    [{ x: 2, y: -5 }, { x: 8, y: 8 }],
  ])("moves %j to %j", (anchor, placed) => {
    expect(keepInside(anchor, size, view)).toEqual(placed);
  });
});

describe("shortcutModifier", () => {
  it.each([
    ["MacIntel", "⌘"],
    ["iPhone", "⌘"],
    ["iPad", "⌘"],
    ["Linux x86_64", "Ctrl+"],
    ["Win32", "Ctrl+"],
  ])("%s → %s", (platform, modifier) => {
    expect(shortcutModifier(platform)).toBe(modifier);
  });
});

describe("rowText", () => {
  it("turns tabs and line breaks into blanks and joins cells with tabs", () => {
    expect(rowText(["a\tb", "line\r\nbreak", "plain"])).toBe("a b\tline  break\tplain");
  });
});
