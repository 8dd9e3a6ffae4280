// The connection editor with the keyboard and in small windows, against the
// test host: Escape after a test and after trusting an SSH server, the title
// and the buttons in view at 1280×800 and 1024×640, the engine grid that stays
// where it is while the form changes height, and the port field.

import type { Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { checkBothThemes } from "./accessibility";
import { SKIP_MESSAGE, TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";
import { SERVICES_MISSING, postgres, recordArguments, ssh } from "./services";

/** The window sizes the editor must fit. */
const WINDOWS = [
  [1280, 800],
  [1024, 640],
] as const;

/** Opens the editor for a new connection with the keyboard, as a user would. */
async function openNewEditor(page: Page): Promise<Locator> {
  await page.getByRole("heading", { name: "Clarity across databases." }).waitFor();
  await page.keyboard.press("Control+n");
  const editor = page.getByRole("dialog", { name: "New connection" });
  await editor.waitFor();
  return editor;
}

/** The light and the dark theme of the window as it is, without resizing it. */
async function screenshotAsShown(page: Page, name: string): Promise<void> {
  for (const theme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: theme });
    await page.waitForFunction((expected) => document.documentElement.dataset["theme"] === expected, theme);
    await screenshot(page, `${name}-${theme}`);
  }
  await page.emulateMedia({ colorScheme: null });
}

/** Whether the element is drawn wholly inside the window and inside the scrolled box that holds it. */
async function wholeInView(locator: Locator): Promise<boolean> {
  return locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return false;
    if (box.top < 0 || box.left < 0 || box.bottom > window.innerHeight || box.right > window.innerWidth) return false;
    for (let parent = element.parentElement; parent !== null; parent = parent.parentElement) {
      const style = getComputedStyle(parent);
      if (style.overflowY === "visible" && style.overflowX === "visible") continue;
      const clip = parent.getBoundingClientRect();
      if (box.top < clip.top || box.bottom > clip.bottom || box.left < clip.left || box.right > clip.right) return false;
    }
    return true;
  });
}

/** The element that has focus, as a short description. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    return active === null ? "none" : `${active.tagName.toLowerCase()}${active.getAttribute("role") === "dialog" ? "[dialog]" : ""}`;
  });

describe.skipIf(testHostMissing)("the connection editor against the test host", () => {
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
    page = await browser.open(host);
    await page.setViewportSize({ width: 1280, height: 800 });
  });
  afterEach(async () => {
    await host.stop();
  });

  it("closes with Escape after a failed test, and Tab stays inside", async () => {
    const editor = await openNewEditor(page);
    await editor.getByLabel("Name", { exact: true }).fill("refused");
    await editor.getByLabel("Host", { exact: true }).fill("127.0.0.1");
    await editor.getByLabel("Port", { exact: true }).fill("1");
    await editor.getByRole("button", { name: "Test connection" }).click();
    const failure = editor.locator(".result-line.critical");
    await failure.waitFor({ timeout: 30_000 });
    expect(await failure.textContent()).not.toBe("");
    // The button let go of focus while it was disabled, and took it back once enabled: not the page's, nor the dialog's.
    await page.waitForFunction(() => document.activeElement?.tagName === "BUTTON");
    expect(await focused(page)).toBe("button");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Test connection");
    expect(await wholeInView(failure)).toBe(true);
    await screenshotAsShown(page, "editor-after-failed-test");

    await page.keyboard.press("Tab");
    expect(await editor.evaluate((dialog) => dialog.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await editor.evaluate((dialog) => dialog.contains(document.activeElement))).toBe(true);

    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });

  it("takes focus back when the focused field lets go of it, and still closes with Escape", async () => {
    const editor = await openNewEditor(page);
    await page.evaluate(() => {
      (document.activeElement as HTMLElement | null)?.blur();
    });
    await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "dialog");
    await page.keyboard.press("Tab");
    expect(await editor.evaluate((dialog) => dialog.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });

  it("keeps the title, the buttons and the result line in view at 1280×800 and 1024×640", async () => {
    for (const [width, height] of WINDOWS) {
      await page.setViewportSize({ width, height });
      const editor = await openNewEditor(page);
      await editor.getByLabel("Name", { exact: true }).fill("tall form");
      await editor.getByLabel("Host", { exact: true }).fill("127.0.0.1");
      await editor.getByLabel("Port", { exact: true }).fill("1");
      // SSH makes the form its tallest.
      await editor.getByRole("switch", { name: /Connect through SSH/ }).check();
      await editor.getByLabel("SSH host", { exact: true }).fill("127.0.0.1");
      await editor.getByLabel("SSH port", { exact: true }).fill("1");
      await editor.getByLabel("SSH username", { exact: true }).fill("nobody");
      await editor.getByRole("button", { name: "Test connection" }).click();
      const failure = editor.locator(".result-line.critical");
      await failure.waitFor({ timeout: 30_000 });

      const body = editor.locator(".dialog-body");
      // The form is taller than its room, so it scrolls, and only it.
      expect(await body.evaluate((element) => element.scrollHeight > element.clientHeight)).toBe(true);
      await body.evaluate((element) => {
        element.scrollTop = element.scrollHeight;
      });
      for (const part of [
        editor.getByRole("heading", { name: "New connection" }),
        editor.getByRole("button", { name: "Close" }),
        editor.getByRole("button", { name: "Test connection" }),
        editor.getByRole("button", { name: "Save and connect" }),
        failure,
      ]) {
        expect(await wholeInView(part), `${await part.textContent()} at ${width}×${height}`).toBe(true);
      }
      expect(await editor.evaluate((dialog) => dialog.getBoundingClientRect().bottom <= window.innerHeight)).toBe(true);
      await screenshotAsShown(page, `editor-${width}x${height}`);
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
    }
  });

  it("keeps the engine grid under the pointer when the chosen engine makes the form shorter or taller", async () => {
    // A tall window has room for every form, where a centred dialog would move with its height.
    for (const [width, height] of [
      [1280, 1100],
      [1280, 800],
      [1024, 640],
    ] as const) {
      await page.setViewportSize({ width, height });
      const editor = await openNewEditor(page);
      const grid = editor.getByRole("group", { name: "Database" });
      const top = async () => (await grid.boundingBox())?.y;
      const first = await top();
      expect(first).toBeDefined();
      for (const engine of ["SQLite", "Tavolk Vector", "Redis", "PostgreSQL"]) {
        await grid.getByRole("button", { name: new RegExp(`^${engine}`) }).click();
        expect(await top(), `the grid after choosing ${engine} at ${width}×${height}`).toBe(first);
      }
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
    }
  });

  it("says that the keyring refused the password and what to do, keeping its answer under the advice", async () => {
    // A session bus that is not there: the keyring cannot be reached, as when its prompt is cancelled.
    const refusing = await TestHost.start({ keyringBus: `unix:path=${host.profileDir}/no-bus` });
    try {
      page = await browser.open(refusing);
      for (const [width, height] of WINDOWS) {
        await page.setViewportSize({ width, height });
        const editor = await openNewEditor(page);
        await editor.getByLabel("Name", { exact: true }).fill("keyring");
        await editor.getByLabel("Password", { exact: true }).fill("hunter2");
        await editor.getByRole("button", { name: "Save and connect" }).click();
        const failure = editor.locator(".result-line.critical");
        await failure.waitFor();
        expect(await failure.locator(".result-text > span").first().textContent()).toBe(
          "The password could not be stored in the system keyring, so the connection was not saved.",
        );
        expect(await failure.locator(".result-advice").textContent()).toMatch(/^The keyring is locked, or there is no login keyring yet\./);
        const answer = failure.locator(".result-detail");
        expect(await answer.locator("code").isVisible()).toBe(false);
        await answer.locator("summary").click();
        expect(await answer.locator("code").textContent()).toMatch(/^secret storage: Couldn't access platform secure storage: /);
        expect(await wholeInView(failure), `the result line at ${width}×${height}`).toBe(true);
        await screenshotAsShown(page, `editor-keyring-refused-${width}x${height}`);
        const findings: string[] = [];
        await checkBothThemes(page, `the keyring's refusal at ${width}×${height}`, findings);
        expect(findings).toEqual([]);
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "detached" });
      }
      expect(await refusing.invoke("list_connections")).toEqual([]);
    } finally {
      await refusing.stop();
    }
  });

  it("refuses letters typed in the port field and tests a pasted 1e3 as port 1000", async () => {
    const tests = recordArguments(page, "test_connection");
    const editor = await openNewEditor(page);
    await editor.getByLabel("Name", { exact: true }).fill("port check");
    await editor.getByLabel("Host", { exact: true }).fill("127.0.0.1");
    const port = editor.getByLabel("Port", { exact: true });
    await port.fill("");
    await port.pressSequentially("1e3");
    expect(await port.inputValue()).toBe("13");
    await port.fill("");
    await port.pressSequentially("+5.4-");
    expect(await port.inputValue()).toBe("54");

    // Text that arrives whole (a paste) is read the way the field reads it.
    await port.fill("1e3");
    await editor.getByRole("button", { name: "Test connection" }).click();
    await editor.locator(".result-line").waitFor({ timeout: 30_000 });
    expect(tests.map((args) => (args["config"] as { port: number }).port)).toEqual([1000]);
    expect(await editor.locator(".result-line").textContent()).not.toContain("invalid port number");
    await screenshotAsShown(page, "editor-port-1e3");
  });
});

describe.skipIf(testHostMissing || postgres === undefined || ssh === undefined)("trusting an SSH server in the editor", () => {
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

  it("closes with Escape after Trust and connect", async () => {
    if (postgres === undefined || ssh === undefined) return;
    const page = await browser.open(host);
    const editor = await openNewEditor(page);
    await editor.getByLabel("Name", { exact: true }).fill("through bastion");
    await editor.getByRole("switch", { name: /Connect through SSH/ }).check();
    await editor.getByLabel("Host, as the SSH server sees it", { exact: true }).fill(postgres.host);
    await editor.getByLabel("Port", { exact: true }).fill(String(postgres.port));
    await editor.getByLabel("Username", { exact: true }).fill(postgres.user);
    await editor.getByLabel("Password", { exact: true }).fill(postgres.password);
    await editor.getByLabel("SSH host", { exact: true }).fill(ssh.host);
    await editor.getByLabel("SSH port", { exact: true }).fill(String(ssh.port));
    await editor.getByLabel("SSH username", { exact: true }).fill(ssh.user);
    await editor.getByRole("button", { name: "Password", exact: true }).click();
    await editor.getByLabel("SSH password", { exact: true }).fill(ssh.password);

    await editor.getByRole("button", { name: "Test connection" }).click();
    const prompt = editor.getByRole("alertdialog", { name: "Trust this SSH server?" });
    await prompt.waitFor({ timeout: 30_000 });
    const trust = prompt.getByRole("button", { name: "Trust and connect" });
    expect(await wholeInView(trust)).toBe(true);
    await screenshotAsShown(page, "editor-trust-prompt");

    await trust.click();
    await editor.getByRole("status").waitFor({ timeout: 30_000 });
    expect(await prompt.count()).toBe(0);
    // The prompt and its focused button are gone; focus stayed with the dialog.
    expect(await editor.evaluate((dialog) => dialog.contains(document.activeElement) || document.activeElement === dialog)).toBe(true);
    await screenshotAsShown(page, "editor-after-trust");
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });
  });
});

if (testHostMissing) {
  describe("the editor suite", () => {
    it.skip(SKIP_MESSAGE, () => undefined);
  });
} else if (postgres === undefined || ssh === undefined) {
  describe("trusting an SSH server in the editor", () => {
    it.skip(SERVICES_MISSING, () => undefined);
  });
}
