import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { checkBothThemes } from "./accessibility";
import { TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";
import { until } from "./services";

describe.skipIf(testHostMissing)("in-app updates against the test host's scripted updater", () => {
  let browser: TestBrowser;
  let host: TestHost | undefined;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  afterEach(async () => {
    await host?.stop();
    host = undefined;
  });

  it("finds nothing newer, then downloads a release and installs it after a backup", async () => {
    host = await TestHost.start();
    const page = await browser.open(host);
    // The automatic checks stay off so that each check here is the button's.
    await page.getByRole("button", { name: "Settings", exact: true }).first().click();
    await page.getByRole("group", { name: "Check automatically" }).getByRole("button", { name: "Off" }).click();
    await page.getByText("Not checked yet.").waitFor();
    const check = page.getByRole("button", { name: "Check for updates" });
    await check.click();
    await page.getByText(/^Up to date\. Checked at \d\d:\d\d\.$/).waitFor();

    await host.offerUpdate("1.0.2");
    await check.click();
    await page.getByText("Tavolk 1.0.2 is ready. Restart to finish updating.").waitFor();
    await page.getByRole("button", { name: "Restart to update Tavolk 1.0.2 is ready" }).waitFor();
    await screenshot(page, "updates-ready");

    await page.getByRole("button", { name: "Restart to update", exact: true }).click();
    await expect.poll(() => (host as TestHost).updaterLog()).toContain("restart");
    expect(await host.updaterLog()).toEqual(["check", "check", "download 1.0.2", "install 1.0.2", "close 2", "close 1", "restart"]);
    const status = await host.invoke<{ backups: { reason: string }[] }>("settings_backup_status");
    expect(status.backups.map((backup) => backup.reason)).toContain("before_update");
  });

  it("opens What's new from the settings screen, whose notes the keyboard scrolls", async () => {
    host = await TestHost.start();
    const page = await browser.open(host);
    await page.getByRole("button", { name: "Settings", exact: true }).first().click();
    await page.getByRole("button", { name: "Show changes" }).click();
    const dialog = page.getByRole("dialog", { name: "What's new" });
    await dialog.getByText("This version").waitFor();
    await screenshot(page, "whats-new");
    const findings: string[] = [];
    await checkBothThemes(page, "What's new", findings);
    expect(findings).toEqual([]);

    // The notes are longer than the dialog and hold nothing to focus: the box itself is the next stop after Close.
    const notes = dialog.getByRole("region", { name: "What's new" });
    await notes.waitFor();
    const scrolled = () => notes.evaluate((box) => ({ top: box.scrollTop, bottom: box.scrollHeight - box.clientHeight }));
    expect((await scrolled()).bottom).toBeGreaterThan(0);
    expect(await dialog.getByRole("button", { name: "Close" }).evaluate((button) => button === document.activeElement)).toBe(true);
    await page.keyboard.press("Tab");
    expect(await notes.evaluate((box) => box === document.activeElement)).toBe(true);
    await page.keyboard.press("PageDown");
    await until(async () => (await scrolled()).top > 0, "PageDown to scroll the notes");
    await page.keyboard.press("End");
    await until(async () => {
      const { top, bottom } = await scrolled();
      return Math.abs(top - bottom) <= 1;
    }, "End to scroll the notes to their end");
    await screenshot(page, "whats-new-scrolled-to-the-end");
    await page.keyboard.press("Home");
    await until(async () => (await scrolled()).top === 0, "Home to scroll the notes back");
  });
});
