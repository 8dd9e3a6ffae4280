// Where keyboard focus goes when the control the user pressed goes away or
// waits: the dashboard card's Connect, "Connect all", the connection
// screen's Connect and a deleted connection's sidebar entry, against the test host with SQLite files (production
// ones, so that nothing connects by itself at launch).

import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { focusedElement } from "./accessibility";
import { TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";
import { sqlite3, until } from "./services";

const NAMES = ["ledger-a", "ledger-b", "ledger-c"];

describe.skipIf(testHostMissing)("keyboard focus after a connect", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let folder: string;
  let page: Page;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
    folder = await mkdtemp(join(tmpdir(), "tavolk-e2e-focus-"));
    for (const name of NAMES) await sqlite3(join(folder, `${name}.db`), "CREATE TABLE entries (id INTEGER PRIMARY KEY, amount INTEGER);");
  });
  afterAll(async () => {
    await browser.close();
    await rm(folder, { recursive: true, force: true });
  });
  beforeEach(async () => {
    host = await TestHost.start();
    for (const name of NAMES) {
      await host.invoke("save_connection", {
        config: { id: "", name, engine: "sqlite", environment: "production", host: "", port: 0, read_only: true, ssh: null, path: join(folder, `${name}.db`) },
        password: null,
        sshSecret: null,
      });
    }
    page = await browser.open(host);
  });
  afterEach(async () => {
    await host.stop();
  });

  const card = (name: string) => page.locator(".dashboard-card", { has: page.getByRole("button", { name: `Open ${name}` }) });

  it("goes to the card's own button when its Connect gives way to the figures, and to the heading when Connect all goes", async () => {
    await card("ledger-a").getByRole("button", { name: "Connect" }).focus();
    await page.keyboard.press("Enter");
    await until(async () => (await card("ledger-a").locator(".card-idle").count()) === 0, "ledger-a connected on its card");
    expect(await focusedElement(page)).toEqual({ tag: "button", name: "Open ledger-a", visible: true, ringed: true });
    await screenshot(page, "focus-after-card-connect");

    await page.getByRole("button", { name: "Connect all" }).focus();
    await page.keyboard.press("Enter");
    await until(async () => (await page.getByRole("button", { name: "Connect all" }).count()) === 0, "Connect all gone");
    await until(async () => (await page.locator(".dashboard-card .card-idle").count()) === 0, "every card connected");
    expect(await focusedElement(page)).toEqual({ tag: "h1", name: "Dashboard", visible: true, ringed: true });
    await screenshot(page, "focus-after-connect-all");
  });

  it("goes to the connection's heading when the screen's Connect waits and gives way to Disconnect", async () => {
    await page.locator(".sidebar .connection-entry", { hasText: "ledger-b" }).click();
    const disconnect = page.getByRole("button", { name: "Disconnect" });
    await disconnect.waitFor();
    await disconnect.click();
    const connect = page.getByRole("button", { name: "Connect", exact: true });
    await connect.focus();
    await page.keyboard.press("Enter");
    await disconnect.waitFor();
    await page.getByRole("navigation", { name: "SQLite views" }).waitFor();
    expect(await focusedElement(page)).toEqual({ tag: "h1", name: "ledger-b", visible: true, ringed: true });
    await screenshot(page, "focus-after-screen-connect");
  });

  it("goes to the dashboard's heading when the connection it was on is deleted", async () => {
    const entry = page.locator(".sidebar .connection-entry", { hasText: "ledger-c" });
    await entry.focus();
    await page.keyboard.press("Shift+F10");
    await page.getByRole("menuitem", { name: "Edit connection…" }).waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Edit connection" }).getByRole("button", { name: "Delete" }).focus();
    await page.keyboard.press("Enter");
    await until(async () => (await entry.count()) === 0, "ledger-c gone from the sidebar");
    await until(async () => (await focusedElement(page)).tag === "h1", "focus on a heading");
    expect(await focusedElement(page)).toEqual({ tag: "h1", name: "Dashboard", visible: true, ringed: true });
    await screenshot(page, "focus-after-delete");
  });
});
