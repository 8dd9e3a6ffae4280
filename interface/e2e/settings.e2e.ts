import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { checkBothThemes, focusedElement } from "./accessibility";
import { TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";

const connection = (name: string) => ({
  config: { id: "", name, engine: "sqlite", environment: "local", host: "", port: 0, read_only: false, path: `/tmp/${name}.db` },
  password: null,
  sshSecret: null,
});

async function showSettings(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Settings", exact: true }).first().click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
}

async function connectionNames(host: TestHost): Promise<string[]> {
  return (await host.connectionsFile()).map((entry) => entry.name).sort();
}

describe.skipIf(testHostMissing)("settings screen against the test host", () => {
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

  it("schedules a restore that the next start applies and confirms with automatic connections off", async () => {
    host = await TestHost.start();
    await host.invoke("save_connection", connection("kept"));
    const page = await browser.open(host);
    await showSettings(page);
    await page.getByRole("group", { name: "Connect automatically" }).getByRole("button", { name: "All", exact: true }).click();
    await page.getByRole("button", { name: "Create backup" }).click();
    await page.getByRole("listitem").filter({ hasText: "Manual backup" }).waitFor();

    await host.invoke("save_connection", connection("added-later"));
    expect(await connectionNames(host)).toEqual(["added-later", "kept"]);

    await page.getByRole("listitem").filter({ hasText: "Manual backup" }).getByRole("button", { name: "Restore" }).click();
    const dialog = page.getByRole("dialog", { name: "Restore settings backup?" });
    await screenshot(page, "settings-restore-dialog");
    const findings: string[] = [];
    await checkBothThemes(page, "restore dialog", findings);
    expect(findings).toEqual([]);
    await dialog.getByRole("button", { name: "Restore and restart" }).click();
    await dialog.waitFor({ state: "detached" });

    // The test host restarts its back end in place; the page loads anew as after a real restart.
    await page.reload();
    await page.locator(".main-frame").waitFor();
    await page.getByText("kept").first().waitFor();
    expect(await page.getByText("added-later").count()).toBe(0);
    expect(await connectionNames(host)).toEqual(["kept"]);
    const settings = await page.evaluate(() => JSON.parse(localStorage.getItem("tavolk.settings") ?? "{}") as { autoConnect?: string });
    expect(settings.autoConnect).toBe("none");
    // Confirmed: the next start finds nothing to apply.
    expect(await host.invoke("initialize_settings", { ui: { values: {} }, generation: await page.evaluate(() => localStorage.getItem("tavolk.recovery.generation")) })).toBeNull();

    await showSettings(page);
    const autoConnect = page.getByRole("group", { name: "Connect automatically" });
    expect(await autoConnect.getByRole("button", { name: "None" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.getByRole("listitem").filter({ hasText: "Before restore" }).count()).toBe(1);
  });

  it("refuses a damaged scheduled backup at start and continues with the current profile once cancelled", async () => {
    host = await TestHost.start();
    await host.invoke("save_connection", connection("original"));
    const page = await browser.open(host);
    await showSettings(page);
    await page.getByRole("button", { name: "Create backup" }).click();
    const manual = page.getByRole("listitem").filter({ hasText: "Manual backup" });
    await manual.waitFor();
    await host.invoke("save_connection", connection("current"));

    // Damage the backup between scheduling and the restart: its checksum no longer matches.
    const profileDir = host.profileDir;
    await page.route(/__invoke\/process(\||%7C)restart/, async (route) => {
      const backups = join(profileDir, "settings-backups");
      const status = await host?.invoke<{ backups: { id: string; reason: string }[] }>("settings_backup_status");
      const target = status?.backups.find((backup) => backup.reason === "manual");
      if (target !== undefined) await writeFile(join(backups, target.id, "connections.json"), "[]", "utf8");
      await route.continue();
    });
    await manual.getByRole("button", { name: "Restore" }).click();
    await page.getByRole("button", { name: "Restore and restart" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.unroute(/__invoke\/process(\||%7C)restart/);

    await page.reload();
    await page.getByRole("heading", { name: "Could not prepare local settings" }).waitFor();
    await page.getByText("Settings backup integrity check failed; no restore was started", { exact: false }).waitFor();
    await screenshot(page, "settings-restore-damaged");
    const findings: string[] = [];
    await checkBothThemes(page, "recovery after a damaged backup", findings);
    expect(findings).toEqual([]);
    expect(await connectionNames(host)).toEqual(["current", "original"]);
    await page.getByRole("button", { name: "Cancel queued restore" }).click();
    await page.locator(".main-frame").waitFor();
    await page.getByText("current").first().waitFor();
  });

  it("rolls back to the previous settings when the restored settings cannot be confirmed", async () => {
    host = await TestHost.start();
    await host.invoke("save_connection", connection("original"));
    const page = await browser.open(host);
    await showSettings(page);
    await page.getByRole("button", { name: "Create backup" }).click();
    const manual = page.getByRole("listitem").filter({ hasText: "Manual backup" });
    await manual.waitFor();
    await host.invoke("save_connection", connection("current"));
    await manual.getByRole("button", { name: "Restore" }).click();
    await page.getByRole("button", { name: "Restore and restart" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // The restored profile is in place, but the page cannot confirm it.
    await page.route(/__invoke\/confirm_settings_restore/, (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "The disk is full." }) }),
    );
    await page.reload();
    await page.getByRole("heading", { name: "Could not prepare local settings" }).waitFor();
    expect(await connectionNames(host)).toEqual(["original"]);
    await page.unroute(/__invoke\/confirm_settings_restore/);
    await screenshot(page, "settings-restore-rollback-offered");
    const findings: string[] = [];
    await checkBothThemes(page, "recovery offering the rollback", findings);
    expect(findings).toEqual([]);
    await page.getByRole("button", { name: "Return to previous settings and restart" }).click();
    await expect.poll(() => connectionNames(host as TestHost)).toEqual(["current", "original"]);

    await page.reload();
    await page.locator(".main-frame").waitFor();
    await page.getByText("current").first().waitFor();
    expect(await host.invoke("initialize_settings", { ui: { values: {} }, generation: await page.evaluate(() => localStorage.getItem("tavolk.recovery.generation")) })).toBeNull();
  });

  it("turns app statistics sharing on and off through the back end", async () => {
    // A report address that nobody answers: sharing can be configured, nothing arrives anywhere.
    host = await TestHost.start({ telemetryEndpoint: "https://127.0.0.1:9/v1/reports" });
    const page = await browser.open(host);
    await showSettings(page);
    const toggle = page.getByRole("switch", { name: "Share app statistics" });
    await page.getByText("Sharing is off. Nothing is sent.").waitFor();
    // From the keyboard: the switch is disabled while it saves, focus waits on the screen's heading rather
    // than on the page, and the switch takes it back once it is enabled again.
    await toggle.focus();
    await page.keyboard.press("Space");
    await page.getByText("Sharing is on.").waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "switch");
    expect(await focusedElement(page)).toEqual({ tag: "input", name: "Share app statistics", visible: true, ringed: true });
    expect(await host.invoke<{ enabled: boolean }>("telemetry_status")).toMatchObject({ enabled: true });
    await toggle.click();
    await page.getByText("Sharing is off. Nothing is sent.").waitFor();
    expect(await host.invoke<{ enabled: boolean }>("telemetry_status")).toMatchObject({ enabled: false });
  });

  it("says telemetry is not configured when the build has no report address", async () => {
    host = await TestHost.start();
    const page = await browser.open(host);
    await showSettings(page);
    await page.getByText("Telemetry is not configured in this build. Nothing is sent.").waitFor();
    expect(await page.getByRole("switch", { name: "Share app statistics" }).isDisabled()).toBe(true);
  });

  it("writes the problem report as a mail address with a percent-encoded body", async () => {
    host = await TestHost.start();
    await host.invoke("save_connection", connection("secret-name"));
    const page = await browser.open(host);
    await showSettings(page);
    // The test host has no mail app: the opener refuses, and the page reports the address it tried.
    const warning = page.waitForEvent("console", (message) => message.text().startsWith("Could not open"));
    await page.getByRole("button", { name: "Report…" }).click();
    await page.getByRole("textbox", { name: "What happened?" }).fill("Export & import? 100% broken\nline two");
    await screenshot(page, "settings-report-dialog");
    const findings: string[] = [];
    await checkBothThemes(page, "report dialog", findings);
    expect(findings).toEqual([]);
    await page.getByRole("button", { name: "Write email" }).click();
    const address = (await warning).text().split(" ")[3] ?? "";
    expect(address).toMatch(/^mailto:support@tavolk\.app\?subject=Problem%20report%3A%20Tavolk%20[\d.]+&body=/);
    const body = decodeURIComponent(address.split("&body=")[1] ?? "");
    expect(body).toMatch(/^Export & import\? 100% broken\nline two\n\n---\nTavolk [\d.]+\nLinux .+\nConnections: sqlite ×1\n$/);
    expect(address).not.toContain("secret-name");
  });

  it("draws the settings screen with a backup and the privacy details in both themes, passing the accessibility check", async () => {
    host = await TestHost.start();
    const page = await browser.open(host);
    await showSettings(page);
    await page.getByRole("button", { name: "Create backup" }).click();
    await page.getByRole("listitem").filter({ hasText: "Manual backup" }).waitFor();
    const findings: string[] = [];
    await checkBothThemes(page, "settings with backups", findings);
    await page.getByRole("button", { name: "What data is shared?" }).click();
    const details = page.getByRole("dialog", { name: "What data is shared?" });
    await details.waitFor();
    await checkBothThemes(page, "privacy details", findings);
    await screenshot(page, "settings-privacy-details");
    await page.keyboard.press("Escape");
    await details.waitFor({ state: "detached" });
    expect(findings).toEqual([]);
    const theme = page.getByRole("group", { name: "Theme" });
    for (const name of ["Light", "Dark"]) {
      await theme.getByRole("button", { name }).click();
      await page.getByRole("list", { name: "Local backups" }).waitFor();
      await screenshot(page, `settings-${name.toLowerCase()}`);
      await page.getByRole("heading", { name: "Security" }).scrollIntoViewIfNeeded();
      await screenshot(page, `settings-${name.toLowerCase()}-backups-privacy`);
    }
  });
});
