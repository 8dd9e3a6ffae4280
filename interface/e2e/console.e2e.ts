// The console against the test host and the real PostgreSQL test server
// (scripts/services start DIR postgres, then the TAVOLK_PG_* variables of
// DIR/services.env in the environment).

import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { focusedElement } from "./accessibility";
import { SKIP_MESSAGE, TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";
import { until } from "./services";

const PG_VARIABLES = ["TAVOLK_PG_HOST", "TAVOLK_PG_PORT", "TAVOLK_PG_ADMIN_USER", "TAVOLK_PG_ADMIN_PASSWORD"] as const;
const missingVariables = PG_VARIABLES.filter((name) => (process.env[name] ?? "") === "");
const skip = testHostMissing || missingVariables.length > 0;
const env = (name: string) => process.env[name] ?? "";

const CONNECTION_NAME = "orders-pg";

async function savePostgres(host: TestHost): Promise<string> {
  const config = {
    id: "",
    name: CONNECTION_NAME,
    engine: "postgres",
    environment: "development",
    host: env("TAVOLK_PG_HOST"),
    port: Number(env("TAVOLK_PG_PORT")),
    username: env("TAVOLK_PG_ADMIN_USER"),
    database: process.env["TAVOLK_PG_PLAIN_DATABASE"] ?? "postgres",
    auth_database: null,
    // The browser's host has no copy of the test CA; the login itself is what is tested here.
    tls: "disable",
    read_only: false,
    ssh: null,
    path: null,
    group: null,
    order: 0,
  };
  const saved = await host.invoke<{ id: string }>("save_connection", {
    config,
    password: env("TAVOLK_PG_ADMIN_PASSWORD"),
    sshSecret: null,
  });
  return saved.id;
}

/** Opens the connection, waits for its session and shows its Console view through the palette. */
async function openConsole(page: Page): Promise<void> {
  await page.locator(".sidebar .connection-entry", { hasText: CONNECTION_NAME }).click();
  await page.keyboard.press("Control+K");
  const palette = page.getByRole("dialog", { name: "Search" });
  await palette.getByRole("combobox", { name: "Search" }).fill("Console");
  // The view entries are listed once the connect has answered with a session.
  await palette.getByRole("option", { name: new RegExp(`${CONNECTION_NAME} › Console`) }).waitFor({ timeout: 20_000 });
  await page.keyboard.press("Enter");
  await page.getByRole("textbox", { name: "SQL" }).waitFor();
}

async function runInput(page: Page, input: string): Promise<void> {
  const editor = page.getByRole("textbox", { name: "SQL" });
  await editor.fill(input);
  await editor.press("Control+Enter");
}

describe.skipIf(skip)("the console against PostgreSQL", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let page: Page;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    host = await TestHost.start();
    await savePostgres(host);
    page = await browser.open(host);
    await openConsole(page);
  });
  afterEach(async () => {
    await host.stop();
  });

  it("runs several statements in order and shows each", async () => {
    await runInput(
      page,
      "CREATE TEMP TABLE e2e_orders (n int);\nINSERT INTO e2e_orders VALUES (1), (2), (NULL);\nSELECT n, n * 2 AS doubled FROM e2e_orders ORDER BY n;",
    );
    const third = page.getByRole("region", { name: "Statement 3" });
    await third.waitFor();
    expect(await page.locator(".sql-output > .note").first().textContent()).toMatch(/^3 statements · /);
    expect(await page.getByRole("region", { name: "Statement 1" }).textContent()).toBe("#1 Done · 0 rows affected");
    expect(await page.getByRole("region", { name: "Statement 2" }).textContent()).toBe("#2 Done · 3 rows affected");
    expect(await third.getByRole("heading", { level: 3 }).textContent()).toBe("#3 3 rows");
    const cells = await third.getByRole("row").evaluateAll((rows) =>
      rows.map((row) =>
        [...row.querySelectorAll("[role=gridcell],[role=columnheader]:not([aria-colindex='1'])")].map((cell) => cell.textContent),
      ),
    );
    expect(cells).toEqual([
      ["n", "doubled"],
      ["1", "2"],
      ["2", "4"],
      ["NULL", "NULL"],
    ]);
    await screenshot(page, "console-statements");
  });

  it("offers Copy cell and Copy row on a result cell, and they copy that cell and the whole row", async () => {
    // 40 columns: wider than the window, so the grid draws only some of them.
    const columns = Array.from({ length: 40 }, (_, index) => `'v${index}' AS c${index}`).join(", ");
    await runInput(page, `SELECT 'first' AS a, E'tab\\there' AS b, NULL AS c, ${columns} UNION ALL SELECT 'second', 'x', 'y', ${columns};`);
    const grid = page.locator(".result-grid");
    await grid.waitFor();
    const cell = grid.getByRole("row").nth(1).getByRole("gridcell").nth(1);
    expect(await cell.textContent()).toBe("tab\there");
    expect(await grid.getByRole("row").nth(1).getByRole("gridcell").count()).toBeLessThan(43);

    await cell.click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Context menu" });
    await menu.waitFor();
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Copy cell", "Copy row"]);
    for (const theme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: theme });
      await page.waitForFunction((expected) => document.documentElement.dataset["theme"] === expected, theme);
      await screenshot(page, `console-cell-menu-${theme}`, { keepWindow: true });
    }
    await page.emulateMedia({ colorScheme: null });
    await menu.getByRole("menuitem", { name: "Copy cell" }).click();
    await until(async () => (await host.invoke<string>("clipboard|read_text")) === "tab\there", "the cell on the clipboard");

    await cell.click({ button: "right" });
    await menu.getByRole("menuitem", { name: "Copy row" }).click();
    // The whole row, drawn or not; tabs inside a value become blanks.
    const row = ["first", "tab here", "NULL", ...Array.from({ length: 40 }, (_, index) => `v${index}`)].join("\t");
    await until(async () => (await host.invoke<string>("clipboard|read_text")) === row, "the row on the clipboard");
  });

  it("points the caret at a syntax error", async () => {
    await runInput(page, "SELECT 1;\nSELEC 2;");
    const caret = page.locator(".sql-error .caret-block");
    await caret.waitFor();
    expect(await caret.textContent()).toBe("line 2: SELEC 2;\n        ^");
    expect(await page.locator(".sql-error strong").textContent()).toBe('syntax error at or near "SELEC"');
    expect(await page.locator(".sql-error").textContent()).toContain(" · 42601");
    await screenshot(page, "console-error-caret");
  });

  it.each([
    ["tabs", "select\t1,\t\t2,\tnosuchcol from (select 1) s"],
    ["wide characters", "select '漢字テーブル' as 名前,\tnosuchcol from (select 1) s"],
    ["combining marks", "select 'e\u0301e\u0301e\u0301e\u0301' as a, nosuchcol from (select 1) s"],
    ["zero-width characters", "select 'a\u200b\u200b\u200bb' as a, nosuchcol from (select 1) s"],
    ["an emoji sequence", "select '👨\u200d👩\u200d👧\u200d👦' as a, nosuchcol from (select 1) s"],
    ["an emoji presentation", "select '❤\ufe0f 🇯🇵' as a, nosuchcol from (select 1) s"],
  ])("draws the caret under the unknown column after %s", async (what, input) => {
    await runInput(page, input);
    const block = page.locator(".sql-error .caret-block");
    await block.waitFor();
    expect(await page.locator(".sql-error strong").textContent()).toBe('column "nosuchcol" does not exist');
    // Where the block draws the column's first letter, and where it draws the caret.
    const { letter, caret } = await block.evaluate((box) => {
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      let seen = "";
      for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        const at = (seen + text).indexOf("nosuchcol");
        if (at >= 0 && at >= seen.length) {
          const range = document.createRange();
          range.setStart(node, at - seen.length);
          range.setEnd(node, at - seen.length + 1);
          const mark = (box.lastElementChild as HTMLElement).getBoundingClientRect();
          return { letter: range.getBoundingClientRect().left, caret: mark.left };
        }
        seen += text;
      }
      throw new Error("the block does not show the column");
    });
    expect(Math.abs(letter - caret), `the caret is ${caret - letter} px right of the column`).toBeLessThan(1);
    await screenshot(page, `console-caret-after-${what.replaceAll(" ", "-")}`);
  });

  it("shows 32-character md5 values whole, with room to spare, at 1280 and 1024 px", async () => {
    await runInput(page, "SELECT md5(g::text) AS hash, g FROM generate_series(1, 3) g");
    const grid = page.locator(".result-grid");
    await grid.waitFor();
    for (const [width, height] of [
      [1280, 800],
      [1024, 640],
    ] as const) {
      await page.setViewportSize({ width, height });
      // The room of each hash cell's text beside the text as drawn.
      const spare = await grid.locator(".result-body [role=gridcell][aria-colindex='2']").evaluateAll((cells) =>
        cells.map((cell) => {
          const style = getComputedStyle(cell);
          const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          const text = document.createRange();
          text.selectNodeContents(cell);
          return room - text.getBoundingClientRect().width;
        }),
      );
      expect(spare).toHaveLength(3);
      for (const each of spare) expect(each, `at ${width}×${height}`).toBeGreaterThanOrEqual(2);
      await screenshot(page, `console-md5-${width}`);
    }
  });

  it("keeps a 1,000-character line with an error in its caret block, which scrolls sideways while the page does not", async () => {
    // One line, as an ORM writes it, with the mistake near its end.
    const columns = Array.from({ length: 120 }, (_, index) => `o.c${String(index).padStart(3, "0")}`).join(", ");
    const input = `SELECT ${columns} FROM orders o WHERE o.id = = 1`.padStart(1000, " ");
    expect(input.length).toBe(1000);
    await runInput(page, input);
    const block = page.locator(".sql-error .caret-block");
    await block.waitFor();
    const layout = () =>
      page.evaluate(() => {
        const canvas = document.querySelector(".canvas") as HTMLElement;
        const box = document.querySelector(".caret-block") as HTMLElement;
        const caret = (box.lastElementChild as HTMLElement).getBoundingClientRect();
        const view = box.getBoundingClientRect();
        return {
          page: document.documentElement.scrollWidth > window.innerWidth,
          canvas: canvas.scrollWidth > canvas.clientWidth,
          block: box.scrollWidth > box.clientWidth,
          blockInCanvas: view.right <= canvas.getBoundingClientRect().right,
          caretInView: caret.left >= view.left && caret.right <= view.right,
          scrollLeft: box.scrollLeft,
        };
      });
    // The block opens on the caret, far to the right of the line's start.
    const opened = await layout();
    expect({ ...opened, scrollLeft: opened.scrollLeft > 0 }).toEqual({ page: false, canvas: false, block: true, blockInCanvas: true, caretInView: true, scrollLeft: true });
    await screenshot(page, "console-caret-long-line");
    // It takes focus, so the keyboard scrolls it back towards the start of the line.
    expect(await block.getAttribute("tabindex")).toBe("0");
    await block.focus();
    await page.keyboard.press("ArrowLeft");
    await until(async () => (await layout()).scrollLeft < opened.scrollLeft, "the caret block to scroll left");
  });

  it("cancels pg_sleep", async () => {
    const started = Date.now();
    await runInput(page, "SELECT pg_sleep(30);");
    await page.getByRole("button", { name: "Cancel" }).click();
    const error = page.locator(".sql-error");
    await error.waitFor({ timeout: 15_000 });
    expect(await error.locator("strong").textContent()).toBe("canceling statement due to user request");
    expect(await error.textContent()).toContain("57014");
    expect(Date.now() - started).toBeLessThan(25_000);
    await page.getByRole("button", { name: /^Run/ }).waitFor();
  });

  it("gives focus back to the editor when Run, pressed with the keyboard, waits for its statement", async () => {
    await page.getByRole("textbox", { name: "SQL" }).fill("SELECT pg_sleep(0.5), 1 AS done;");
    await page.getByRole("button", { name: /^Run/ }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("region", { name: "Statement 1" }).waitFor();
    expect(await focusedElement(page)).toEqual({ tag: "textarea", name: "SQL", visible: true, ringed: true });
    await screenshot(page, "console-focus-after-run");
  });

  it("cancels the save form on Escape, focus back on Save query, with its × on the form's row at 1024 px", async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    await page.getByRole("textbox", { name: "SQL" }).fill("SELECT 42 AS answer");
    await page.getByRole("button", { name: "Save query" }).focus();
    await page.keyboard.press("Enter");
    const form = page.getByRole("form", { name: "Save query" });
    const name = form.getByRole("textbox", { name: "Query name" });
    await name.waitFor();
    // One row: every part of the form centred on the same line.
    const middles = await form.evaluate((element) =>
      [...element.children].map((child) => {
        const box = child.getBoundingClientRect();
        return Math.round(box.top + box.height / 2);
      }),
    );
    expect(new Set(middles).size).toBe(1);
    await screenshot(page, "console-save-form-1024", { keepWindow: true });
    await page.keyboard.press("Tab");
    await page.keyboard.press("Escape");
    await form.waitFor({ state: "detached" });
    expect(await focusedElement(page)).toEqual({ tag: "button", name: "Save query", visible: true, ringed: true });
  });

  it("finds a saved query again after a reload", async () => {
    await page.getByRole("textbox", { name: "SQL" }).fill("SELECT 42 AS answer");
    await page.getByRole("button", { name: "Save query" }).click();
    const form = page.getByRole("form", { name: "Save query" });
    await form.getByRole("textbox", { name: "Query name" }).fill("The answer");
    await form.getByRole("button", { name: "Save query" }).click();
    await page.getByRole("region", { name: "Saved queries" }).getByText("The answer").waitFor();

    await page.reload();
    await page.locator(".main-frame").waitFor();
    await openConsole(page);
    // The draft came back from local storage.
    expect(await page.getByRole("textbox", { name: "SQL" }).inputValue()).toBe("SELECT 42 AS answer");
    await page.getByRole("textbox", { name: "SQL" }).fill("");
    await page.getByRole("button", { name: "Saved" }).click();
    const saved = page.getByRole("region", { name: "Saved queries" });
    await saved.getByText("The answer").click();
    expect(await page.getByRole("textbox", { name: "SQL" }).inputValue()).toBe("SELECT 42 AS answer");
    expect(await saved.getByText("This connection").count()).toBe(1);
    await screenshot(page, "console-saved-after-reload");
  });

  it("exports CSV into the Downloads folder's Tavolk folder", async () => {
    await runInput(page, "SELECT n, 'x,\"' || n AS note, NULL AS nothing FROM generate_series(1, 3) AS n;");
    const panel = page.getByRole("region", { name: "Statement 1" });
    await panel.getByRole("button", { name: "CSV" }).click();
    const link = panel.getByRole("button", { name: "Saved in Downloads/Tavolk" });
    await link.waitFor();
    const path = (await link.getAttribute("title")) ?? "";
    expect(dirname(path)).toBe(join(host.downloadsDir, "Tavolk"));
    expect(path).toMatch(/\/result-\d+-0\.csv$/);
    expect(await readFile(path, "utf8")).toBe(
      '"n","note","nothing"\r\n"1","x,""1",""\r\n"2","x,""2",""\r\n"3","x,""3",""\r\n',
    );
  });

  it("measures 1,000 × 128 cells: render time and the longest task while scrolling", async () => {
    const columns = Array.from({ length: 128 }, (_, index) => `md5((g * ${index + 1})::text) AS c${index + 1}`);
    const input = `SELECT ${columns.join(", ")} FROM generate_series(1, 1000) AS g;`;

    // Times from the answer's arrival in the page to the first painted row,
    // and collects the long tasks (50 ms and more) that start after it: the
    // harness's own reading of the 5 MB answer comes before and is not counted.
    await page.evaluate(() => {
      const scope = window as unknown as {
        __TAVOLK_HOST__: { invoke: (command: string, args: unknown) => Promise<unknown> };
        __e2e: { answeredAt: number; longTasks: number[]; painted: Promise<number> };
      };
      const bridge = scope.__TAVOLK_HOST__;
      const invoke = bridge.invoke.bind(bridge);
      const state = { answeredAt: 0, longTasks: [] as number[], painted: Promise.resolve(0) };
      bridge.invoke = async (command, args) => {
        const answer = await invoke(command, args);
        if (command === "run_console") state.answeredAt = performance.now();
        return answer;
      };
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          if (state.answeredAt > 0 && entry.startTime >= state.answeredAt) state.longTasks.push(entry.duration);
        }
      }).observe({ type: "longtask" });
      state.painted = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (document.querySelector(".result-grid .result-body [role=row]") === null) return;
          observer.disconnect();
          requestAnimationFrame(() => {
            setTimeout(() => {
              resolve(performance.now() - state.answeredAt);
            });
          });
        });
        observer.observe(document.body, { childList: true, subtree: true });
      });
      scope.__e2e = state;
    });
    await runInput(page, input);
    const renderMs = await page.evaluate(() => (window as unknown as { __e2e: { painted: Promise<number> } }).__e2e.painted);
    const renderTasks = await page.evaluate(() => (window as unknown as { __e2e: { longTasks: number[] } }).__e2e.longTasks.splice(0));

    const grid = page.locator(".result-grid");
    expect(await grid.getAttribute("aria-rowcount")).toBe("1001");
    expect(await grid.getAttribute("aria-colcount")).toBe("129");
    const scrolling = await grid.evaluate(async (element) => {
      let longestFrame = 0;
      let last = performance.now();
      for (let step = 0; step < 150; step += 1) {
        element.scrollTop += 220;
        if (step % 3 === 0) element.scrollLeft += 450;
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const now = performance.now();
        longestFrame = Math.max(longestFrame, now - last);
        last = now;
      }
      // One jump to the end and back, as a dragged scroll bar does.
      element.scrollTop = element.scrollHeight;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      element.scrollTop = 0;
      element.scrollLeft = 0;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      await new Promise((resolve) => setTimeout(resolve, 100));
      const tasks = (window as unknown as { __e2e: { longTasks: number[] } }).__e2e.longTasks;
      return { longestFrame, longestTask: Math.max(0, ...tasks), tasks: tasks.length };
    });
    const drawnCells = await grid.locator("[role=gridcell]").count();

    // Copying a selection across drawn rows gives those rows whole, all 128 columns.
    const copied = await grid.evaluate((element) => {
      const rows = element.querySelectorAll(".result-body [role=row]");
      const from = rows[2]?.querySelector("[role=gridcell]")?.firstChild;
      const to = rows[4]?.querySelectorAll("[role=gridcell]")[1]?.firstChild;
      if (from === undefined || from === null || to === undefined || to === null) return [];
      document.getSelection()?.setBaseAndExtent(from, 0, to, 1);
      const data = new DataTransfer();
      from.parentElement?.dispatchEvent(new ClipboardEvent("copy", { clipboardData: data, bubbles: true, cancelable: true }));
      return data.getData("text/plain").split("\n").map((line) => line.split("\t").length);
    });
    expect(copied).toEqual([128, 128, 128]);
    const longest = (tasks: number[]) => (tasks.length === 0 ? "none of 50 ms or more" : `${Math.round(Math.max(...tasks))} ms`);
    console.log(
      [
        `1,000 × 128 cells: first rows painted ${Math.round(renderMs)} ms after the answer arrived`,
        `longest task while rendering: ${longest(renderTasks)}`,
        `while scrolling: longest task ${scrolling.tasks === 0 ? "none of 50 ms or more" : `${Math.round(scrolling.longestTask)} ms`}, ` +
          `longest frame ${Math.round(scrolling.longestFrame)} ms`,
        `cells in the page: ${drawnCells} of 128,000`,
      ].join("\n"),
    );
    await screenshot(page, "console-large-result");
  });
});

if (skip) {
  describe("the console end-to-end suite", () => {
    const reason = testHostMissing
      ? SKIP_MESSAGE
      : `The console end-to-end tests are skipped: ${missingVariables.join(", ")} unset (scripts/services start DIR postgres writes them).`;
    it.skip(reason, () => undefined);
  });
}
