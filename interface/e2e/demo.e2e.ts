// The built interface opened as a plain web page, with no back end behind it:
// dist/ served by a small static server, chromium without the host bridge.
// The page runs the browser demo on its captured data sets.

import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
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
    await screenshotBothThemes(page, "demo-dashboard");
  });

  it("connects every demo connection and shows each of its views", async () => {
    for (const name of DEMO_CONNECTIONS) {
      const tabs = await openConnection(page, name);
      const titles = (await tabs.getByRole("button").allTextContents()).filter((title) => !/console/i.test(title));
      expect(titles.length, name).toBeGreaterThan(1);
      for (const title of titles) {
        const tab = tabs.getByRole("button", { name: title, exact: true });
        await tab.click();
        // The tab turns current in the same render that replaces the view.
        await tabs.locator('[aria-current="page"]', { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }).waitFor();
        await viewSettled(page, `${name} › ${title}`);
        const slug = title.toLowerCase().replace(/[^a-z]+/g, "-");
        if (title === titles[0]) await screenshotBothThemes(page, `demo-${name}-overview`);
        else await screenshot(page, `demo-${name}-${slug}`);
      }
    }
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

  it("saves a new connection: a host named down is refused, an SSH server's key is trusted, then it connects", async () => {
    await page.getByRole("button", { name: "New connection" }).first().click();
    const editor = page.getByRole("dialog", { name: "New connection" });
    await editor.getByLabel("Name", { exact: true }).fill("ledger-replica");
    await editor.getByLabel("Host", { exact: true }).fill("down");
    await editor.getByLabel("Port", { exact: true }).fill("5432");
    await editor.getByRole("button", { name: "Test connection" }).click();
    expect(await editor.locator(".result-line.critical").textContent()).toContain("connection refused (os error 61)");

    await editor.getByRole("switch", { name: /Connect through SSH/ }).check();
    await editor.getByLabel("Host, as the SSH server sees it", { exact: true }).fill("ledger-db.internal");
    await editor.getByLabel("SSH host", { exact: true }).fill("bastion.payments.example");
    await editor.getByLabel("SSH port", { exact: true }).fill("22");
    await editor.getByLabel("SSH username", { exact: true }).fill("ops");
    await editor.getByRole("button", { name: "Password", exact: true }).click();
    await editor.getByLabel("SSH password", { exact: true }).fill("not sent anywhere");
    await editor.getByRole("button", { name: "Test connection" }).click();
    const prompt = editor.getByRole("alertdialog", { name: "Trust this SSH server?" });
    await prompt.getByText(/SHA256:[A-Za-z0-9+/]{43}/).first().waitFor();
    await screenshotBothThemes(page, "demo-editor-trust-prompt");
    await prompt.getByRole("button", { name: "Trust and connect" }).click();
    await editor.getByRole("status").waitFor();
    expect(await prompt.count()).toBe(0);

    await editor.getByRole("button", { name: "Save and connect" }).click();
    await editor.waitFor({ state: "detached" });
    await page.locator('nav[aria-label="PostgreSQL views"]').waitFor();
    expect(await page.locator(".sidebar .connection-entry", { hasText: "ledger-replica" }).getAttribute("data-connection-id")).toMatch(/^demo-\d+$/);
    await viewSettled(page, "ledger-replica › Overview");
  });

  it("shows the version as demo and the browser texts in settings", async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("Tavolk demo", { exact: true }).waitFor();
    await page.getByText("Updates are checked in the desktop app.").first().waitFor();
    await page.getByText("Available in the desktop app. The browser demo never sends telemetry.").waitFor();
    await page.getByText("Backup and restore are available in the desktop app.").waitFor();
    await screenshotBothThemes(page, "demo-settings");
  });

  it("replays the console: a captured SELECT, a refusal and Redis replies", async () => {
    let tabs = await openConnection(page, "merchant-core");
    await tabs.getByRole("button", { name: /console/i }).click();
    const sql = page.getByRole("textbox", { name: "SQL" });
    await sql.fill("SELECT * FROM payments LIMIT 5;");
    await sql.press("Control+Enter");
    await page.getByRole("cell", { name: "payments", exact: true }).first().waitFor();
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
