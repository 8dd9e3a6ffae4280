import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";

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

  it("opens What's new from the settings screen", async () => {
    host = await TestHost.start();
    const page = await browser.open(host);
    await page.getByRole("button", { name: "Settings", exact: true }).first().click();
    await page.getByRole("button", { name: "Show changes" }).click();
    const dialog = page.getByRole("dialog", { name: "What's new" });
    await dialog.getByText("This version").waitFor();
    await screenshot(page, "whats-new");
  });
});
