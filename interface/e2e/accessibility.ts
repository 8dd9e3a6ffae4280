// The accessibility checker (axe-core, every rule it runs by default: names,
// roles, landmarks, contrast, focusable scrollers…) over the page as it is
// drawn, in the light and the dark theme, and the non-text contrast of every
// chart graphic, which axe does not judge.

import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import type { AxeResults } from "axe-core";
import type { Page } from "playwright-core";
import { expectNoSidewaysScroll, wholeScreenHeight } from "./harness";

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

// Every graphic of every chart is held to 3:1 against what it is drawn on (WCAG 1.4.11):
// each painted shape of an SVG drawing other than an icon or a product mark, and the
// bars, segments and swatches that are drawn as boxes.
const NOT_CHARTS = "svg.lucide, .engine-icon svg, svg.product-mark, svg.wordmark";
const SHAPES = "path, line, polyline, polygon, rect, circle, ellipse";
const HTML_MARKS = ".bar-fill, .bar-segment, .breakdown-bar > span, .chart-swatch, .breakdown-legend .swatch, .share-fill, .size-fill, .progress-fill";
// What only helps reading a chart, and what its marks are read against: grid lines, the
// crosshair, a stacked band's tint under its line, a gauge's track.
const DECORATION = ".chart-grid *, .chart-crosshair, .chart-area, .chart-track, .recall-chart .grid-line";
// Drawn under the marks that follow them in the same drawing: a gauge's arcs lie on its track.
const TRACKS = ".chart-track";
const NON_TEXT_CONTRAST = 3;

/**
 * The contrast of each chart graphic's paint (fill and stroke of a shape, background of a
 * box), its opacity applied, against the colour behind it (the backgrounds of its ancestors,
 * composited up to the first opaque one) and against any track drawn under it, one line for
 * each paint below 3:1: "non-text-contrast chart target paint: ratio against colour".
 */
export function nonTextContrastFindings(page: Page): Promise<string[]> {
  return page.evaluate(
    ({ notCharts, shapes, htmlMarks, decoration, tracks, minimum }) => {
      type Rgba = [number, number, number, number];
      const probe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
      // Any CSS colour, as the canvas paints it.
      const rgba = (colour: string): Rgba => {
        if (probe === null) throw new Error("no 2D canvas to read colours with");
        probe.clearRect(0, 0, 1, 1);
        probe.fillStyle = "#00000000";
        probe.fillStyle = colour;
        probe.fillRect(0, 0, 1, 1);
        const [r = 0, g = 0, b = 0, a = 0] = probe.getImageData(0, 0, 1, 1).data;
        return [r, g, b, a / 255];
      };
      const over = (top: Rgba, bottom: Rgba): Rgba => {
        const alpha = top[3] + bottom[3] * (1 - top[3]);
        if (alpha === 0) return [0, 0, 0, 0];
        const mix = (index: 0 | 1 | 2) => (top[index] * top[3] + bottom[index] * bottom[3] * (1 - top[3])) / alpha;
        return [mix(0), mix(1), mix(2), alpha];
      };
      const luminance = ([r, g, b]: Rgba) => {
        const linear = (value: number) => {
          const c = value / 255;
          return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        };
        return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
      };
      const contrast = (a: Rgba, b: Rgba) => {
        const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
        return (light + 0.05) / (dark + 0.05);
      };
      const behind = (element: Element): Rgba => {
        const layers: Rgba[] = [];
        for (let at: Element | null = element.parentElement; at !== null; at = at.parentElement) {
          const layer = rgba(getComputedStyle(at).backgroundColor);
          layers.push(layer);
          if (layer[3] === 1) break;
        }
        return layers.reduceRight<Rgba>((below, layer) => over(layer, below), [255, 255, 255, 1]);
      };
      const opacityOf = (element: Element) => {
        let opacity = 1;
        for (let at: Element | null = element; at !== null && at.localName !== "body"; at = at.parentElement) {
          opacity *= Number(getComputedStyle(at).opacity);
        }
        return opacity;
      };
      // A paint of "none", a gradient or a pattern is not a plain colour.
      const plain = (paint: string) => paint !== "none" && !paint.startsWith("url(");
      /** The paints of a graphic: [which, colour with its opacity]. */
      const paintsOf = (element: Element): [string, Rgba][] => {
        const style = getComputedStyle(element);
        const opacity = opacityOf(element);
        const paints: [string, Rgba][] = [];
        if (!(element instanceof SVGElement)) {
          const colour = rgba(style.backgroundColor);
          colour[3] *= opacity;
          paints.push(["background", colour]);
          return paints;
        }
        // A line has no inside to fill.
        if (element.localName !== "line" && plain(style.fill)) {
          const colour = rgba(style.fill);
          colour[3] *= opacity * Number(style.fillOpacity);
          paints.push(["fill", colour]);
        }
        if (plain(style.stroke) && parseFloat(style.strokeWidth) > 0) {
          const colour = rgba(style.stroke);
          colour[3] *= opacity * Number(style.strokeOpacity);
          paints.push(["stroke", colour]);
        }
        return paints;
      };
      const chartOf = (element: Element) => {
        const root = element.closest("svg")?.parentElement ?? element.parentElement;
        const named = root?.closest("[class]");
        return named === null || named === undefined ? "page" : `.${[...named.classList].join(".")}`;
      };
      const graphics = [
        ...[...document.querySelectorAll<SVGElement>(`svg :is(${shapes})`)].filter(
          (element) => element.closest(notCharts) === null && !element.matches(decoration) && element.closest(decoration) === null,
        ),
        ...document.querySelectorAll<HTMLElement>(htmlMarks),
      ];
      const findings: string[] = [];
      for (const element of graphics) {
        const box = element.getBoundingClientRect();
        // A flat line has no height, a vertical one no width; only what has neither is not drawn.
        if (box.width === 0 && box.height === 0) continue;
        const backdrop = behind(element);
        const drawing = element.closest("svg");
        const grounds: Rgba[] = [backdrop];
        for (const track of drawing?.querySelectorAll(tracks) ?? []) {
          // Only a track drawn before the mark lies under it.
          if (!(track.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;
          for (const [, colour] of paintsOf(track)) grounds.push(over(colour, backdrop));
        }
        for (const [which, colour] of paintsOf(element)) {
          if (colour[3] === 0) continue;
          for (const ground of grounds) {
            const ratio = contrast(over(colour, ground), ground);
            if (ratio >= minimum) continue;
            const classes = [...element.classList].map((name) => `.${name}`).join("");
            findings.push(
              `non-text-contrast ${chartOf(element)} ${element.localName}${classes} ${which}: ${ratio.toFixed(2)}:1 against rgb(${ground.slice(0, 3).map(Math.round).join(", ")})`,
            );
          }
        }
      }
      return [...new Set(findings)];
    },
    { notCharts: NOT_CHARTS, shapes: SHAPES, htmlMarks: HTML_MARKS, decoration: DECORATION, tracks: TRACKS, minimum: NON_TEXT_CONTRAST },
  );
}

/**
 * Runs the checker once in each theme on the screen as it is drawn, and adds what it finds to
 * `findings` as "theme where: finding"; first the screen must not scroll sideways
 * (expectNoSidewaysScroll). The theme is left to the system's choice afterwards,
 * the window at its size.
 */
export async function checkBothThemes(page: Page, where: string, findings: string[], options: { keepWindow?: boolean } = {}): Promise<void> {
  // The checker judges only the colours of what is in the window: it is made as tall as the
  // screen, unless what is checked would close with the change (a context menu does).
  await expectNoSidewaysScroll(page, where, options);
  const size = options.keepWindow === true ? null : page.viewportSize();
  if (size !== null) await page.setViewportSize({ width: size.width, height: Math.max(size.height, await wholeScreenHeight(page)) });
  for (const theme of ["light", "dark"] as const) {
    await showTheme(page, theme);
    for (const finding of await axeFindings(page)) findings.push(`${theme} ${where}: ${finding}`);
    for (const finding of await nonTextContrastFindings(page)) findings.push(`${theme} ${where}: ${finding}`);
  }
  await showTheme(page, null);
  if (size !== null) await page.setViewportSize(size);
}

/** What has keyboard focus, as a keyboard or screen-reader user meets it. */
export interface FocusedElement {
  /** "body" when focus fell to the page. */
  tag: string;
  /** Its accessible name as the page gives it: aria-label, the labelling element's text, or its own text. */
  name: string;
  /** Drawn in the window, at least partly, and not covered at its middle. */
  visible: boolean;
  /** It shows the focus outline (the :focus-visible rule), on itself or on what holds it. */
  ringed: boolean;
}

export function focusedElement(page: Page): Promise<FocusedElement> {
  return page.evaluate(() => {
    const element = document.activeElement instanceof HTMLElement ? document.activeElement : document.body;
    const labelledBy = element.getAttribute("aria-labelledby");
    const labelling = labelledBy === null ? undefined : document.getElementById(labelledBy)?.textContent;
    const name = element.getAttribute("aria-label") ?? labelling ?? element.textContent;
    const box = element.getBoundingClientRect();
    const inWindow = box.width > 0 && box.height > 0 && box.bottom > 0 && box.right > 0 && box.top < window.innerHeight && box.left < window.innerWidth;
    const middle = document.elementFromPoint(
      Math.min(Math.max(box.left + box.width / 2, 0), window.innerWidth - 1),
      Math.min(Math.max(box.top + box.height / 2, 0), window.innerHeight - 1),
    );
    // The outline may be drawn around what holds it, as a dashboard card's is for its button.
    let ringed = false;
    if (element.matches(":focus-visible")) {
      for (let at: Element | null = element; at !== null && at !== document.body && !ringed; at = at.parentElement) {
        ringed = getComputedStyle(at).outlineStyle !== "none";
      }
    }
    return {
      tag: element.localName,
      name: name.trim(),
      visible: inWindow && middle !== null && (element === middle || element.contains(middle)),
      ringed,
    };
  });
}
