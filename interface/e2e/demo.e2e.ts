// The built interface opened as a plain web page, with no back end behind it:
// dist/ served by a small static server, chromium without the host bridge.
// The page runs the browser demo on its captured data sets.

import { existsSync } from "node:fs";
import { readFile, readdir } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { sqlserver } from "../src/demo/data/sqlserver";
import { checkBothThemes, showTheme } from "./accessibility";
import { TestBrowser, screenshot } from "./harness";
import { screenshotBothThemes, until } from "./services";

const distDir = resolve(import.meta.dirname, "../dist");

const CONTENT_TYPES: Readonly<Record<string, string>> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

/** Serves dist/ on a free loopback port; every unknown path answers 404. */
async function serveDist(): Promise<{ server: Server; origin: string }> {
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    const file = normalize(join(distDir, path === "/" ? "index.html" : path));
    if (!file.startsWith(distDir)) {
      response.writeHead(403).end();
      return;
    }
    readFile(file).then(
      (body) => {
        response.writeHead(200, { "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
      },
      () => {
        response.writeHead(404).end();
      },
    );
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

const DEMO_CONNECTIONS = [
  "merchant-core",
  "settlements-ledger",
  "fraud-cache-eu",
  "risk-intelligence",
  "api-rate-limits",
  "identity-sessions",
  "reconciliation",
  "merchant-registry",
  "payment-analytics",
  "distributed-ledger",
  "merchant-similarity",
  "merchant-search",
  "treasury-ledger",
];

/** What each demo console replays (the vector store has no console). */
const CONSOLE_INPUTS: Readonly<Record<string, string>> = {
  "merchant-core": "SELECT * FROM payments LIMIT 5;",
  "settlements-ledger": "SELECT * FROM settlements LIMIT 5;",
  "fraud-cache-eu": "PING\nGET velocity:card-1001\nDBSIZE\nKEYS *",
  "api-rate-limits": "PING\nGET quota:client-1001\nDBSIZE\nKEYS *",
  "identity-sessions": "PING\nGET session:user-1001\nDBSIZE\nKEYS *",
  reconciliation: "SELECT name FROM sqlite_master;",
  "merchant-registry": '{"find": "merchants", "limit": 3}',
  "payment-analytics": "SELECT country, count() AS payments FROM payment_events GROUP BY country;",
  "distributed-ledger": "SELECT * FROM merchants LIMIT 20;",
  "merchant-similarity": '{"collection": "merchant_profiles", "operation": "query", "query": [0.1, 0.2, 0.3, 0.4], "limit": 5}',
  "merchant-search": '{"index": "merchant-events", "query": {"match_all": {}}, "size": 5}',
  "treasury-ledger": sqlserver.console_input ?? "",
};

/** The outline of the focused element, with its role. */
function focusOutline(page: Page): Promise<{ role: string | null; style: string; width: string }> {
  return page.evaluate(() => {
    const focused = document.activeElement as HTMLElement;
    const style = getComputedStyle(focused);
    return { role: focused.getAttribute("role"), style: style.outlineStyle, width: style.outlineWidth };
  });
}

/** Opens a demo connection from the sidebar and waits for its view tabs. */
async function openConnection(page: Page, name: string) {
  await page.locator(".sidebar .connection-entry", { has: page.getByText(name, { exact: true }) }).click();
  const tabs = page.locator('nav[aria-label$=" views"]');
  await tabs.waitFor();
  return tabs;
}

/** Waits until the active view has drawn its report (no loading line left) and fails on an error box. */
async function viewSettled(page: Page, what: string): Promise<void> {
  await until(
    async () => (await page.locator(".canvas .loading-line").count()) === 0 && (await page.locator(".canvas .view, .canvas .view-error-text").count()) > 0,
    `${what} to load`,
  );
  const errors = await page.locator(".canvas .view-error-text").allTextContents();
  expect(errors, what).toEqual([]);
}

describe("the browser demo on the built interface", () => {
  let served: { server: Server; origin: string };
  let browser: TestBrowser;
  let page: Page;

  beforeAll(async () => {
    if (!existsSync(join(distDir, "index.html"))) throw new Error(`${distDir} has no build: run npm run build first`);
    served = await serveDist();
    browser = await TestBrowser.launch({ hostBridge: false });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(served.origin);
    await page.locator(".main-frame").waitFor();
  });
  afterAll(async () => {
    await browser.close();
    await new Promise((done) => served.server.close(done));
  });

  it("loads with the demo pill and the thirteen demo connections", async () => {
    expect(await page.getByRole("status").filter({ hasText: "Demo data" }).textContent()).toBe(
      "Demo data — run the desktop app to connect to real databases",
    );
    await until(async () => (await page.locator(".sidebar .connection-entry").count()) === DEMO_CONNECTIONS.length, "the demo connections");
    const names = await page.locator(".sidebar .connection-entry strong").allTextContents();
    expect(names.toSorted()).toEqual(DEMO_CONNECTIONS.toSorted());
    // The screenshots in both themes pass the accessibility check too.
    await screenshotBothThemes(page, "demo-dashboard");
  });

  // One test per connection: each draws all its views and its console, checked in both themes, which on a busy machine takes a while.
  it.each(DEMO_CONNECTIONS)("connects %s and shows each of its views and its console, each passing the accessibility check", async (name) => {
    const findings: string[] = [];
    const tabs = await openConnection(page, name);
    const all = await tabs.getByRole("button").allTextContents();
    const titles = all.filter((title) => !/console/i.test(title));
    expect(titles.length, name).toBeGreaterThan(1);
    for (const title of titles) {
      const tab = tabs.getByRole("button", { name: title, exact: true });
      await tab.click();
      // The tab turns current in the same render that replaces the view.
      await tabs.locator('[aria-current="page"]', { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }).waitFor();
      await viewSettled(page, `${name} › ${title}`);
      const slug = title.toLowerCase().replace(/[^a-z]+/g, "-");
      if (title === titles[0]) {
        await screenshotBothThemes(page, `demo-${name}-overview`, findings);
      } else {
        await screenshot(page, `demo-${name}-${slug}`);
        await checkBothThemes(page, `${name} › ${title}`, findings);
      }
      // Every chart group of the view draws its own series: each is checked in both themes too.
      const groups = page.locator(".canvas").getByRole("group", { name: "Chart", exact: true }).getByRole("button");
      for (const choice of await groups.all()) {
        if ((await choice.getAttribute("aria-pressed")) === "true") continue;
        await choice.click();
        await checkBothThemes(page, `${name} › ${title} › ${await choice.textContent()}`, findings);
      }
    }
    const input = CONSOLE_INPUTS[name];
    expect(all.some((title) => /console/i.test(title)), name).toBe(input !== undefined);
    if (input !== undefined) {
      await tabs.getByRole("button", { name: /console/i }).click();
      const editor = page.locator(".console-editor");
      await editor.fill(input);
      await editor.press("Control+Enter");
      await page.locator(".console-output > *").first().waitFor();
      await checkBothThemes(page, `${name} › Console`, findings);
    }
    expect(findings).toEqual([]);
  });

  it("shows the PostgreSQL locks and queries of the captured server", async () => {
    const tabs = await openConnection(page, "merchant-core");
    await tabs.getByRole("button", { name: "Locks", exact: true }).click();
    await page.getByText("risk-scorer").first().waitFor();
    await screenshotBothThemes(page, "demo-postgres-locks");
    await tabs.getByRole("button", { name: "Queries", exact: true }).click();
    await page.getByText(/FROM payments p JOIN merchants m/).first().waitFor();
    await screenshotBothThemes(page, "demo-postgres-queries");
  });

  it("shows the whole title of an open finding in a 1024 px window", async () => {
    await page.setViewportSize({ width: 1024, height: 768 });
    try {
      const tabs = await openConnection(page, "merchant-core");
      await tabs.getByRole("button", { name: "Overview", exact: true }).click();
      const row = page.locator(".findings-list .finding-row").first();
      await row.waitFor();
      const cut = () => row.locator(".finding-title").evaluate((title) => title.scrollWidth > title.clientWidth);
      // Cut to one line while closed, as the panel is half the screen wide.
      expect(await cut()).toBe(true);
      await row.focus();
      await page.keyboard.press("Enter");
      expect(await row.getAttribute("aria-expanded")).toBe("true");
      expect(await cut()).toBe(false);
      await screenshot(page, "demo-finding-open-1024", { keepWindow: true });
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it("saves a new connection: a host named down is refused, an SSH server's key is trusted, then it connects", async () => {
    const findings: string[] = [];
    await page.getByRole("button", { name: "New connection" }).first().click();
    const editor = page.getByRole("dialog", { name: "New connection" });
    await editor.getByLabel("Name", { exact: true }).fill("ledger-replica");
    await editor.getByLabel("Host", { exact: true }).fill("down");
    await editor.getByLabel("Port", { exact: true }).fill("5432");
    await editor.getByRole("button", { name: "Test connection" }).click();
    expect(await editor.locator(".result-line.critical").textContent()).toContain("connection refused (os error 61)");
    await checkBothThemes(page, "editor without SSH", findings);

    await editor.getByRole("switch", { name: /Connect through SSH/ }).check();
    await editor.getByLabel("Host, as the SSH server sees it", { exact: true }).fill("ledger-db.internal");
    await editor.getByLabel("SSH host", { exact: true }).fill("bastion.payments.example");
    await editor.getByLabel("SSH port", { exact: true }).fill("22");
    await editor.getByLabel("SSH username", { exact: true }).fill("ops");
    await editor.getByRole("button", { name: "Password", exact: true }).click();
    await editor.getByLabel("SSH password", { exact: true }).fill("not sent anywhere");
    await checkBothThemes(page, "editor with SSH", findings);
    await editor.getByRole("button", { name: "Test connection" }).click();
    const prompt = editor.getByRole("alertdialog", { name: "Trust this SSH server?" });
    await prompt.getByText(/SHA256:[A-Za-z0-9+/]{43}/).first().waitFor();
    await screenshotBothThemes(page, "demo-editor-trust-prompt", findings);
    await prompt.getByRole("button", { name: "Trust and connect" }).click();
    await editor.getByRole("status").waitFor();
    expect(await prompt.count()).toBe(0);

    await editor.getByRole("button", { name: "Save and connect" }).click();
    await editor.waitFor({ state: "detached" });
    await page.locator('nav[aria-label="PostgreSQL views"]').waitFor();
    expect(await page.locator(".sidebar .connection-entry", { hasText: "ledger-replica" }).getAttribute("data-connection-id")).toMatch(/^demo-\d+$/);
    await viewSettled(page, "ledger-replica › Overview");
    expect(findings).toEqual([]);
  });

  it("cuts a 150-character name in its pill and its card, and keeps each finding's title in view", async () => {
    const name = `settlements-reconciliation-replica-${"eu-central-".repeat(10)}`.padEnd(150, "x");
    await page.getByRole("button", { name: "New connection" }).first().click();
    const editor = page.getByRole("dialog", { name: "New connection" });
    await editor.getByLabel("Name", { exact: true }).fill(name);
    await editor.getByLabel("Host", { exact: true }).fill("replica.payments.example");
    await editor.getByLabel("Port", { exact: true }).fill("5432");
    await editor.getByRole("button", { name: "Save and connect" }).click();
    await editor.waitFor({ state: "detached" });
    await viewSettled(page, "the long name › Overview");
    const sideways = () =>
      page.evaluate(() => {
        const canvas = document.querySelector(".canvas") as HTMLElement;
        return { page: document.documentElement.scrollWidth > window.innerWidth, canvas: canvas.scrollWidth > canvas.clientWidth };
      });
    expect(await sideways()).toEqual({ page: false, canvas: false });

    await page.getByRole("button", { name: "Dashboard" }).first().click();
    const rows = page.locator(".finding-row", { hasText: name });
    await rows.first().waitFor();
    // Every finding of the connection keeps a readable part of its title beside the cut name.
    const widths = await rows.evaluateAll((all) =>
      all.map((row) => {
        const title = row.querySelector(".finding-title") as HTMLElement;
        const pill = row.querySelector(".env-pill") as HTMLElement;
        return { title: title.getBoundingClientRect().width, pillCut: pill.scrollWidth > pill.clientWidth, pillWithin: pill.getBoundingClientRect().right <= row.getBoundingClientRect().right };
      }),
    );
    expect(widths.length).toBeGreaterThan(0);
    for (const width of widths) expect({ ...width, title: width.title > 200 }).toEqual({ title: true, pillCut: true, pillWithin: true });
    expect(await sideways()).toEqual({ page: false, canvas: false });
    await page.getByRole("article", { name }).scrollIntoViewIfNeeded();
    await screenshotBothThemes(page, "demo-dashboard-long-name");
  });

  it("shows the version as demo and the browser texts in settings, its dialogs passing the accessibility check", async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("Tavolk demo", { exact: true }).waitFor();
    await page.getByText("Updates are checked in the desktop app.").first().waitFor();
    await page.getByText("Available in the desktop app. The browser demo never sends telemetry.").waitFor();
    await page.getByText("Backup and restore are available in the desktop app.").waitFor();
    const findings: string[] = [];
    await screenshotBothThemes(page, "demo-settings", findings);
    for (const [button, title] of [
      ["What data is shared?", "What data is shared?"],
      ["Report…", "Report a problem"],
      ["Show changes", "What's new"],
    ] as const) {
      await page.getByRole("button", { name: button }).click();
      const dialog = page.getByRole("dialog", { name: title });
      await dialog.waitFor();
      await checkBothThemes(page, title, findings);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
    expect(findings).toEqual([]);
  });

  it("names the product Tavolk in every text of the built interface", async () => {
    const files = ["index.html", ...(await readdir(join(distDir, "assets"))).filter((name) => /\.(js|css)$/.test(name)).map((name) => `assets/${name}`)];
    const naming: string[] = [];
    for (const file of files) if (/varnel/i.test(await readFile(join(distDir, file), "utf8"))) naming.push(file);
    expect(naming).toEqual([]);
  });

  it("passes the accessibility check with the groups dialog, the palette and a context menu open, in both themes", async () => {
    const findings: string[] = [];
    await page.getByRole("button", { name: "Dashboard" }).first().click();
    await page.getByRole("button", { name: "Manage groups" }).click();
    const groups = page.getByRole("dialog", { name: "Connection groups" });
    await groups.waitFor();
    await checkBothThemes(page, "groups dialog", findings);
    // Opened from the sidebar, before the demo pill in the page, and still drawn over it.
    const layers = await groups.evaluate((dialog) => {
      const pill = document.querySelector(".browser-notice");
      const backdrop = dialog.closest(".dialog-backdrop");
      return [pill, backdrop].map((element) => (element === null ? NaN : Number(getComputedStyle(element).zIndex)));
    });
    expect(layers[0]).toBeLessThan(layers[1] ?? NaN);
    await page.keyboard.press("Escape");
    await groups.waitFor({ state: "detached" });

    await page.keyboard.press("Control+K");
    const palette = page.getByRole("dialog", { name: "Search" });
    await palette.getByRole("option").first().waitFor();
    await checkBothThemes(page, "palette", findings);
    await palette.getByRole("combobox", { name: "Search" }).fill("no such thing anywhere");
    await palette.getByText(/^Nothing matches/).waitFor();
    await checkBothThemes(page, "palette without matches", findings);
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });

    const tabs = await openConnection(page, "merchant-core");
    await tabs.getByRole("button", { name: "Tables", exact: true }).click();
    await viewSettled(page, "merchant-core › Tables");
    await page.locator(".result-body [role=gridcell]").first().click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Context menu" });
    await menu.waitFor();
    // A change of the window's size closes the menu: it is checked in the window as it is.
    await checkBothThemes(page, "context menu", findings, { keepWindow: true });
    expect(await menu.isVisible()).toBe(true);
    // An item the keyboard moves to shows the 2-pixel focus outline, as every control does.
    await page.keyboard.press("ArrowDown");
    expect(await focusOutline(page)).toEqual({ role: "menuitem", style: "solid", width: "2px" });
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(findings).toEqual([]);

    // So does the console's editor.
    await tabs.getByRole("button", { name: /console/i }).click();
    await page.locator(".console-editor").focus();
    expect(await focusOutline(page)).toEqual({ role: null, style: "solid", width: "2px" });
  });

  it("draws the vector store's collection names clear of their details at 1024×640", async () => {
    await page.setViewportSize({ width: 1024, height: 640 });
    try {
      const tabs = await openConnection(page, "risk-intelligence");
      await tabs.getByRole("button", { name: "Overview", exact: true }).click();
      await viewSettled(page, "risk-intelligence › Overview");
      // The drawn text of each part of a row, not its box: text that spills out of its box is what overlaps.
      const overlaps = await page.locator(".collection-list li").evaluateAll((rows) =>
        rows.flatMap((row) => {
          const boxes = [...row.children].map((part) => {
            const range = document.createRange();
            range.selectNodeContents(part);
            return { text: part.textContent, box: range.getBoundingClientRect() };
          });
          return boxes.flatMap((one, index) =>
            boxes
              .slice(index + 1)
              .filter(({ box }) => box.left < one.box.right && one.box.left < box.right && box.top < one.box.bottom && one.box.top < box.bottom)
              .map((other) => `${one.text} / ${other.text}`),
          );
        }),
      );
      expect(await page.locator(".collection-list li").count()).toBeGreaterThan(1);
      expect(overlaps).toEqual([]);
      for (const theme of ["light", "dark"] as const) {
        await showTheme(page, theme);
        await screenshot(page, `demo-vector-overview-1024x640-${theme}`);
      }
      await showTheme(page, null);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it("rings a focused filter field, reads a dash in a key pattern literally, and announces row details", async () => {
    const tabs = await openConnection(page, "identity-sessions");
    await tabs.getByRole("button", { name: "Keys", exact: true }).click();
    await viewSettled(page, "identity-sessions › Keys");
    // From the view tab, the keyboard's next stops lead to the pattern field.
    const field = page.getByRole("searchbox", { name: "Key pattern" });
    await tabs.getByRole("button", { name: "Keys", exact: true }).focus();
    for (let presses = 0; presses < 20 && !(await field.evaluate((input) => input === document.activeElement)); presses += 1) {
      await page.keyboard.press("Tab");
    }
    const ring = await field.evaluate((input) => {
      const box = getComputedStyle(input.closest(".filter-box") as Element);
      const probe = document.createElement("span");
      probe.style.color = "var(--blue)";
      document.body.append(probe);
      const blue = getComputedStyle(probe).color;
      probe.remove();
      return { focused: input === document.activeElement, style: box.outlineStyle, width: box.outlineWidth, colour: box.outlineColor, blue };
    });
    expect(ring).toEqual({ focused: true, style: "solid", width: "2px", colour: ring.blue, blue: ring.blue });
    await screenshotBothThemes(page, "demo-filter-focus");

    await page.keyboard.type("rate:merchant-2*");
    await page.keyboard.press("Enter");
    // The key column of the rows the grid draws.
    const keys = () => page.getByRole("grid", { name: "Keys" }).locator('.result-body [role=gridcell][aria-colindex="2"]').allTextContents();
    await until(async () => {
      const shown = await keys();
      return shown.length > 0 && shown.every((key) => key.startsWith("rate:merchant-2"));
    }, "only the keys of the pattern");
    expect(await page.locator(".canvas .error-box").count()).toBe(0);

    // The open state is on a button inside the row, which assistive technology announces.
    const queryTabs = await openConnection(page, "merchant-core");
    await queryTabs.getByRole("button", { name: "Queries", exact: true }).click();
    await viewSettled(page, "merchant-core › Queries");
    const disclosure = page.getByRole("button", { name: /^Details of /, expanded: false }).first();
    await disclosure.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: /^Details of /, expanded: true }).first().waitFor();
    await screenshotBothThemes(page, "demo-postgres-queries-open-row");
  });

  it("lets the keyboard reach the result grid and scroll it sideways", async () => {
    const tabs = await openConnection(page, "merchant-core");
    await tabs.getByRole("button", { name: /console/i }).click();
    const sql = page.getByRole("textbox", { name: "SQL" });
    await sql.fill("SELECT * FROM payments LIMIT 5;");
    await sql.press("Control+Enter");
    const grid = page.getByRole("grid", { name: "Result rows" });
    await grid.waitFor();
    // A narrow window: the grid's columns no longer fit.
    await page.setViewportSize({ width: 700, height: 800 });
    await until(async () => grid.evaluate((element) => element.scrollWidth > element.clientWidth), "the grid to overflow");
    // The editor keeps Tab for indenting: the keyboard starts from the result's first button.
    await page.getByRole("button", { name: "Copy as TSV" }).focus();
    // Tab enters the grid at its active cell; End moves it to the row's last cell, out of view.
    for (let presses = 0; presses < 30 && !(await grid.evaluate((element) => element.contains(document.activeElement))); presses += 1) {
      await page.keyboard.press("Tab");
    }
    expect(await grid.evaluate((element) => element.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("End");
    await until(async () => (await grid.evaluate((element) => element.scrollLeft)) > 0, "the grid to scroll sideways");
    await screenshot(page, "demo-console-grid-focused");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("replays the console: a captured SELECT, a refusal and Redis replies", async () => {
    let tabs = await openConnection(page, "merchant-core");
    await tabs.getByRole("button", { name: /console/i }).click();
    const sql = page.getByRole("textbox", { name: "SQL" });
    await sql.fill("SELECT * FROM payments LIMIT 5;");
    await sql.press("Control+Enter");
    await page.getByRole("gridcell", { name: "payments", exact: true }).first().waitFor();
    await screenshotBothThemes(page, "demo-postgres-console");

    // Exports are browser downloads: CSV with every cell quoted and CR LF line ends.
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "CSV" }).first().click()]);
    expect(download.suggestedFilename()).toBe("tavolk-results.csv");
    const csv = await readFile((await download.path()) ?? "", "utf8");
    expect(csv.startsWith('"table","rows","bytes","primary_key"\r\n')).toBe(true);
    expect(csv.endsWith("\r\n")).toBe(true);
    await page.getByText("Downloaded", { exact: true }).waitFor();

    await sql.fill("DELETE FROM payments;");
    await sql.press("Control+Enter");
    await page.getByText("The demo answers SELECT statements only.").waitFor();

    tabs = await openConnection(page, "identity-sessions");
    await tabs.getByRole("button", { name: /console/i }).click();
    const redis = page.getByRole("textbox", { name: "Redis commands" });
    await redis.fill("PING\nGET session:user-1001\nKEYS *");
    await redis.press("Control+Enter");
    await page.getByText("PONG").first().waitFor();
    await page.getByText(/KEYS blocks the server/).first().waitFor();
    await screenshotBothThemes(page, "demo-redis-console");
  });
});
