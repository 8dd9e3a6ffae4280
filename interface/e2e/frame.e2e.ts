import { createServer } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { checkBothThemes } from "./accessibility";
import { SKIP_MESSAGE, TestBrowser, TestHost, screenshot, sentCommands, testHostMissing } from "./harness";

interface SavedConnection {
  id: string;
  name: string;
}

/** A loopback port with nothing listening, so a connect there is refused at once. */
async function closedPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  await new Promise((done) => server.close(done));
  if (address === null || typeof address === "string") throw new Error("no port");
  return address.port;
}

async function saveConnection(
  host: TestHost,
  name: string,
  fields: Record<string, unknown> = {},
): Promise<SavedConnection> {
  const config = {
    id: "",
    name,
    engine: "postgres",
    environment: "production",
    host: "127.0.0.1",
    port: await closedPort(),
    username: "postgres",
    database: null,
    auth_database: null,
    tls: "disable",
    read_only: true,
    ssh: null,
    path: null,
    group: null,
    order: 0,
    ...fields,
  };
  return host.invoke<SavedConnection>("save_connection", { config, password: null, sshSecret: null });
}

const entryNames = (page: Page) => page.locator(".sidebar .connection-entry strong").allTextContents();
const connectsSent = async (page: Page) => (await sentCommands(page)).filter((name) => name === "connect").length;

describe.skipIf(testHostMissing)("the main frame against the test host", () => {
  let browser: TestBrowser;
  let host: TestHost;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    host = await TestHost.start();
  });
  afterEach(async () => {
    await host.stop();
  });

  it("shows the first screen on a fresh profile", async () => {
    const page = await browser.open(host);
    await page.getByRole("heading", { name: "Clarity across databases." }).waitFor();
    expect(await page.getByText("No connections yet.").isVisible()).toBe(true);
    await screenshot(page, "first-screen");
    const findings: string[] = [];
    await checkBothThemes(page, "first screen", findings);
    expect(findings).toEqual([]);
  });

  it("sends one connect for two fast clicks on Connect", async () => {
    await saveConnection(host, "orders-db");
    const page = await browser.open(host);
    const card = page.getByRole("article", { name: "orders-db" });
    await card.getByRole("button", { name: "Connect" }).waitFor();
    await card.evaluate((element) => {
      const button = [...element.querySelectorAll("button")].find((each) => each.textContent === "Connect");
      button?.click();
      button?.click();
    });
    // The refused connect ends with its message on the card and the button back.
    await card.getByRole("button", { name: "Connect" }).waitFor();
    expect(await connectsSent(page)).toBe(1);
  });

  it("keeps a new order after a reload and writes it to connections.json", async () => {
    const alpha = await saveConnection(host, "alpha");
    const beta = await saveConnection(host, "beta");
    const gamma = await saveConnection(host, "gamma");
    const page = await browser.open(host);
    await page.getByRole("article", { name: "gamma" }).waitFor();
    expect(await entryNames(page)).toEqual(["alpha", "beta", "gamma"]);

    await page.getByRole("button", { name: "Manage groups" }).click();
    const dialog = page.getByRole("dialog", { name: "Connection groups" });
    const findings: string[] = [];
    await checkBothThemes(page, "groups dialog", findings);
    expect(findings).toEqual([]);
    await dialog.getByRole("button", { name: "Move alpha down" }).click();
    await dialog.getByLabel("Group for gamma").fill("  Payments  ");
    await dialog.getByRole("button", { name: "Save groups" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(
      () => [...document.querySelectorAll(".sidebar .connection-entry strong")].map((e) => e.textContent).join() === "beta,alpha,gamma",
    );

    await page.reload();
    await page.getByRole("article", { name: "gamma" }).waitFor();
    expect(await entryNames(page)).toEqual(["beta", "alpha", "gamma"]);

    const stored = new Map((await host.connectionsFile()).map((config) => [config.id, config]));
    expect([alpha, beta, gamma].map(({ id }) => [stored.get(id)?.order, stored.get(id)?.group])).toEqual([
      [1, null],
      [0, null],
      [2, "Payments"],
    ]);
  });

  it("opens and connects the connection a tray event names", async () => {
    await saveConnection(host, "billing");
    const ledger = await saveConnection(host, "ledger");
    const page = await browser.open(host);
    await page.getByRole("article", { name: "ledger" }).waitFor();
    expect(await connectsSent(page)).toBe(0);

    await host.traySelect(ledger.id);
    await page.getByRole("heading", { name: "ledger", level: 1 }).waitFor();
    await page.waitForFunction(() => document.querySelector(".connection-screen [role=alert]") !== null);
    expect(await connectsSent(page)).toBe(1);
  });

  it("keeps Tab inside the palette, closes it on Escape and gives focus back, and a shortcut to another screen closes it", async () => {
    const page = await browser.open(host);
    await page.setViewportSize({ width: 1024, height: 768 });
    const opener = page.getByRole("button", { name: "Manage groups" });
    await opener.focus();
    await page.keyboard.press("Control+K");
    const palette = page.getByRole("dialog", { name: "Search" });
    await palette.getByRole("combobox", { name: "Search" }).waitFor();
    await screenshot(page, "palette-1024", { keepWindow: true });
    await page.keyboard.press("Tab");
    expect(await palette.evaluate((element) => element.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Shift+Tab");
    expect(await palette.evaluate((element) => element.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
    expect(await opener.evaluate((element) => element === document.activeElement)).toBe(true);

    await page.keyboard.press("Control+K");
    await palette.waitFor();
    await page.keyboard.press("Control+,");
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await palette.waitFor({ state: "detached" });
  });

  it("shows a failed list reload on an opaque toast that covers none of the dashboard's controls", async () => {
    await saveConnection(host, "alpha");
    await saveConnection(host, "beta");
    const page = await browser.open(host);
    await page.getByRole("article", { name: "beta" }).waitFor();
    // From now on the list fails to load, as a damaged connections.json makes it.
    const failList = "**/__invoke/list_connections";
    await page.route(failList, (route) =>
      route.fulfill({ json: { err: { message: "corrupt connection list: expected value at line 1 column 1", host_key: null } } }),
    );
    // The page outlives this test; the next one must find the list working.
    onTestFinished(() => page.unroute(failList));
    await page.getByRole("button", { name: "Manage groups" }).click();
    const dialog = page.getByRole("dialog", { name: "Connection groups" });
    await dialog.getByRole("button", { name: "Save groups" }).click();
    await dialog.waitFor({ state: "detached" });
    const toast = page.locator(".toast");
    await toast.waitFor();
    expect(await toast.textContent()).toBe("corrupt connection list: expected value at line 1 column 1");

    const overlaps = await page.evaluate(() => {
      const toastBox = document.querySelector(".toast")?.getBoundingClientRect();
      if (toastBox === undefined) return ["no toast"];
      return [...document.querySelectorAll<HTMLElement>(".canvas button, .canvas [role=button], .sidebar button")]
        .filter((control) => {
          const box = control.getBoundingClientRect();
          return box.left < toastBox.right && box.right > toastBox.left && box.top < toastBox.bottom && box.bottom > toastBox.top;
        })
        .map((control) => control.getAttribute("aria-label") ?? control.textContent);
    });
    expect(overlaps).toEqual([]);
    await page.getByRole("button", { name: "Connect all" }).click({ trial: true });
    await page.getByRole("button", { name: "Refresh", exact: true }).click({ trial: true });

    for (const theme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: theme });
      await page.waitForFunction((expected) => document.documentElement.dataset["theme"] === expected, theme);
      // Opaque: nothing beneath shows through.
      const alpha = await toast.evaluate((element) => {
        const colour = getComputedStyle(element).backgroundColor;
        const parts = /rgba?\(([^)]*)\)|color\(srgb ([^)]*)\)/.exec(colour);
        const values = (parts?.[1] ?? parts?.[2] ?? "").split(/[\s,/]+/).filter(Boolean);
        return values.length === 4 ? Number(values[3]) : 1;
      });
      expect(alpha).toBe(1);
      await screenshot(page, `dashboard-list-toast-${theme}`);
    }
    await page.emulateMedia({ colorScheme: null });
  });

  it("shows a card per saved connection, in the light and the dark theme", async () => {
    await saveConnection(host, "merchant-core");
    await saveConnection(host, "fraud-cache", { engine: "redis", environment: "staging", username: null, read_only: false });
    await saveConnection(host, "settlements", { engine: "mysql", environment: "development", username: "root" });
    const page = await browser.open(host);
    const cards = page.locator(".dashboard-card");
    await page.getByRole("article", { name: "settlements" }).waitFor();
    expect(await cards.count()).toBe(3);
    expect((await cards.getByRole("button", { name: /^Open / }).allTextContents()).sort()).toEqual(["fraud-cache", "merchant-core", "settlements"]);

    // The launch connects the two that are not in production; let those settle first.
    await page.waitForFunction(() => !document.body.textContent.includes("Connecting…"));
    for (const theme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: theme });
      await page.waitForFunction((expected) => document.documentElement.dataset["theme"] === expected, theme);
      await screenshot(page, `dashboard-${theme}`);
    }
    const findings: string[] = [];
    await checkBothThemes(page, "dashboard", findings);
    expect(findings).toEqual([]);
  });
});

// Without the host the run lists one skipped test whose name says why.
if (testHostMissing) {
  describe("the end-to-end suite", () => {
    it.skip(SKIP_MESSAGE, () => undefined);
  });
}
