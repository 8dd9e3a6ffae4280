import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SKIP_MESSAGE, TestBrowser, TestHost, sentCommands, testHostMissing } from "./harness";
import { SERVICES_MISSING, postgres, recordArguments, screenshotBothThemes, ssh } from "./services";

const servicesMissing = postgres === undefined || ssh === undefined;

describe.skipIf(testHostMissing || servicesMissing)("a PostgreSQL connection through SSH against the test host", () => {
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

  it("asks to trust the SSH server, tests again by itself, then opens the views with a chart that fills", async () => {
    if (postgres === undefined || ssh === undefined) return;
    const page = await browser.open(host);
    const tests = recordArguments(page, "test_connection");
    await page.getByRole("heading", { name: "Clarity across databases." }).waitFor();
    await page.getByRole("button", { name: "New connection" }).first().click();
    const editor = page.getByRole("dialog", { name: "New connection" });

    await editor.getByLabel("Name", { exact: true }).fill("orders through bastion");
    await editor.getByRole("switch", { name: /Connect through SSH/ }).check();
    await editor.getByLabel("Host, as the SSH server sees it", { exact: true }).fill(postgres.host);
    await editor.getByLabel("Port", { exact: true }).fill(String(postgres.port));
    await editor.getByLabel("Username", { exact: true }).fill(postgres.user);
    await editor.getByLabel("Password", { exact: true }).fill(postgres.password);
    await editor.getByRole("textbox", { name: "Database", exact: true }).fill(postgres.statsDatabase);
    await editor.getByLabel("SSH host", { exact: true }).fill(ssh.host);
    await editor.getByLabel("SSH port", { exact: true }).fill(String(ssh.port));
    await editor.getByLabel("SSH username", { exact: true }).fill(ssh.user);
    await editor.getByRole("button", { name: "Password", exact: true }).click();
    await editor.getByLabel("SSH password", { exact: true }).fill(ssh.password);

    await editor.getByRole("button", { name: "Test connection" }).click();
    const prompt = editor.getByRole("alertdialog", { name: "Trust this SSH server?" });
    await prompt.waitFor();
    expect(await prompt.getByRole("heading").textContent()).toBe(`First connection to ${ssh.host}:${ssh.port}`);
    const [fingerprint, keyType] = await prompt.locator(".host-key-facts dd").allTextContents();
    expect(fingerprint).toMatch(/^SHA256:/);
    // The server has an ed25519 and an RSA key; when it offers the ed25519 one, it must be that key.
    if (keyType === "ssh-ed25519" && ssh.fingerprints.length > 0) expect(ssh.fingerprints).toContain(fingerprint);
    expect(await editor.locator(".result-line").count()).toBe(0);
    await screenshotBothThemes(page, "editor-host-key-prompt");

    await prompt.getByRole("button", { name: "Trust and connect" }).click();
    const result = editor.getByRole("status");
    await result.or(editor.getByRole("alert")).first().waitFor({ timeout: 30_000 });
    expect(await editor.getByRole("alert").allTextContents()).toEqual([]);
    expect(await result.textContent()).toMatch(new RegExp(`^Connected to PostgreSQL \\S+ through ${ssh.host.replaceAll(".", "\\.")}$`));
    expect(await prompt.count()).toBe(0);
    // One click on Test: the second test came by itself after trusting.
    const sent = await sentCommands(page);
    expect(sent.filter((name) => name === "trust_host_key")).toHaveLength(1);
    expect(tests).toHaveLength(2);
    expect(tests.map((args) => [args["password"], args["sshSecret"]])).toEqual([
      [postgres.password, ssh.password],
      [postgres.password, ssh.password],
    ]);
    await screenshotBothThemes(page, "editor-test-succeeded");

    await editor.getByRole("button", { name: "Save and connect" }).click();
    await editor.waitFor({ state: "detached" });
    const tabs = page.getByRole("navigation", { name: "PostgreSQL views" });
    await tabs.waitFor({ timeout: 30_000 });
    const titles = await tabs.getByRole("button").allTextContents();
    expect(titles.slice(0, 3)).toEqual(["Overview", "Sessions", "Locks"]);
    expect(titles).toContain("Queries");
    expect(titles.at(-1)).toBe("Console");
    expect(await tabs.getByRole("button", { name: "Overview" }).getAttribute("aria-current")).toBe("page");
    expect(await page.getByTitle(/^Through an SSH tunnel to /).textContent()).toBe(` via ${ssh.host}`);

    // The sampler takes a sample every 5 seconds; the commit rate needs two.
    const activity = page.getByRole("region", { name: "Activity" });
    await activity.getByRole("img", { name: "Commits /s" }).locator("rect.chart-bar").first().waitFor({ timeout: 40_000 });
    await activity.getByRole("button", { name: "Connections" }).click();
    // A band may be flat (no idle session), so its presence is what counts.
    await activity.getByRole("img", { name: "Active, Idle in transaction, Idle" }).locator("polygon").first().waitFor({ state: "attached" });
    expect(await page.getByText("Collecting… the first points appear within a few seconds.").count()).toBe(0);
    await activity.getByRole("button", { name: "Transactions" }).click();
    await activity.locator("rect.chart-bar").first().waitFor();
    await screenshotBothThemes(page, "postgres-overview-through-ssh");

    await tabs.getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("region", { name: "Sessions by state" }).waitFor();
    await page.getByText(/ sessions · refreshes every 5 seconds · click a row for the full query$/).waitFor();
    await screenshotBothThemes(page, "postgres-sessions-through-ssh");
  });
});

if (testHostMissing) {
  describe("the connection suite", () => {
    it.skip(SKIP_MESSAGE, () => undefined);
  });
} else if (servicesMissing) {
  describe("the connection suite", () => {
    it.skip(SERVICES_MISSING, () => undefined);
  });
}
