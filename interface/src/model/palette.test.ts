import { describe, expect, it } from "vitest";
import { matchPalette, paletteScore, type PaletteEntryText } from "./palette";

const dashboard: PaletteEntryText = { group: "Go to", label: "Dashboard", hint: "⌘1", keywords: "home overview findings" };
const settings: PaletteEntryText = { group: "Go to", label: "Settings", hint: "⌘,", keywords: "preferences theme refresh" };
const orders: PaletteEntryText = {
  group: "Connections",
  label: "orders-db",
  hint: "Production · db.internal:5432",
  keywords: "postgres PostgreSQL shop tavolk",
};
const view: PaletteEntryText = { group: "Views", label: "orders-db › Locks", hint: "PostgreSQL" };
const theme: PaletteEntryText = {
  group: "Actions",
  label: "Switch to light theme",
  keywords: "appearance theme light dark mode",
};
const report: PaletteEntryText = { group: "Help", label: "Report a problem", keywords: "bug feedback support email" };

describe("paletteScore", () => {
  it.each<[string, PaletteEntryText, number]>([
    ["dash", dashboard, 100],
    ["  DASH  ", dashboard, 100],
    ["sett", settings, 100],
    ["orders", orders, 100],
    // Contained at a word boundary: after a blank, "›", "-", ...
    ["locks", view, 90],
    ["db", orders, 90],
    ["light", theme, 90],
    ["problem", report, 90],
    // Contained mid-word.
    ["board", dashboard, 70],
    ["ttings", settings, 70],
    // Every word in the label, though not as one run.
    ["report problem", report, 60],
    ["orders locks", view, 60],
    // Words found only with the hint, keywords or group.
    ["orders postgres", orders, 40],
    ["home", dashboard, 40],
    ["theme dark", theme, 40],
    ["connections shop", orders, 40],
    // Letters in order inside the label.
    ["dbd", dashboard, 20],
    ["stg", settings, 20],
    ["ors db", orders, 20],
    // Nothing.
    ["xyz", dashboard, 0],
    ["bdd", dashboard, 0],
    ["home zebra", dashboard, 0],
  ])("%j against %j scores %d", (query, entry, score) => {
    expect(paletteScore(query, entry)).toBe(score);
  });
});

describe("matchPalette", () => {
  const entries = [dashboard, settings, orders, view, theme, report];

  it("lists everything in order with a heading wherever the group changes for an empty query", () => {
    expect(matchPalette("  ", entries).map(({ entry, heading }) => [entry.label, heading])).toEqual([
      ["Dashboard", "Go to"],
      ["Settings", undefined],
      ["orders-db", "Connections"],
      ["orders-db › Locks", "Views"],
      ["Switch to light theme", "Actions"],
      ["Report a problem", "Help"],
    ]);
  });

  it("drops non-matches and orders by score, ties in command order, without headings", () => {
    const labels = matchPalette("s", entries).map(({ entry, heading }) => [entry.label, heading]);
    // 100, 100, then 70 three times in command order, then 40 ("support").
    expect(labels).toEqual([
      ["Settings", undefined],
      ["Switch to light theme", undefined],
      ["Dashboard", undefined],
      ["orders-db", undefined],
      ["orders-db › Locks", undefined],
      ["Report a problem", undefined],
    ]);
    expect(matchPalette("orders", entries).map(({ entry }) => entry.label)).toEqual(["orders-db", "orders-db › Locks"]);
  });
});
