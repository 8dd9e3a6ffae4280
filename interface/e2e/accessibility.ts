// The accessibility checker (axe-core, every rule it runs by default: names,
// roles, landmarks, contrast, focusable scrollers…) over the page as it is
// drawn, in the light and the dark theme.

import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import type { AxeResults } from "axe-core";
import type { Page } from "playwright-core";
import { wholeScreenHeight } from "./harness";

const axeSource = readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export type Theme = "light" | "dark";

/** Shows the page in a theme, as the system's colour scheme picks it, and waits until it is applied. */
export async function showTheme(page: Page, theme: Theme | null): Promise<void> {
  await page.emulateMedia({ colorScheme: theme });
  if (theme !== null) await page.waitForFunction((expected) => document.documentElement.dataset["theme"] === expected, theme);
}

/** The checker's findings on the page as it is now, one line each: "rule target: what is wrong". */
export async function axeFindings(page: Page): Promise<string[]> {
  const source = await axeSource;
  const violations = await page.evaluate(async (source) => {
    // Evaluated as a script of the page: it defines window.axe (again after a reload).
    if (!("axe" in window)) (0, eval)(source);
    const axe = (window as unknown as { axe: { run: (context: Document, options: unknown) => Promise<AxeResults> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((violation) => ({
      rule: violation.id,
      nodes: violation.nodes.map((node) => ({ target: node.target.join(" "), summary: node.failureSummary ?? "" })),
    }));
  }, source);
  return violations.flatMap(({ rule, nodes }) => nodes.map((node) => `${rule} ${node.target}: ${node.summary.replaceAll("\n", " ")}`));
}

/**
 * Runs the checker once in each theme on the screen as it is drawn, and adds what it finds to
 * `findings` as "theme where: finding". The theme is left to the system's choice afterwards,
 * the window at its size.
 */
export async function checkBothThemes(page: Page, where: string, findings: string[], options: { keepWindow?: boolean } = {}): Promise<void> {
  // The checker judges only the colours of what is in the window: it is made as tall as the
  // screen, unless what is checked would close with the change (a context menu does).
  const size = options.keepWindow === true ? null : page.viewportSize();
  if (size !== null) await page.setViewportSize({ width: size.width, height: Math.max(size.height, await wholeScreenHeight(page)) });
  for (const theme of ["light", "dark"] as const) {
    await showTheme(page, theme);
    for (const finding of await axeFindings(page)) findings.push(`${theme} ${where}: ${finding}`);
  }
  await showTheme(page, null);
  if (size !== null) await page.setViewportSize(size);
}
