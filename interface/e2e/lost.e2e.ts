// A PostgreSQL session whose server connection is ended under it
// (pg_terminate_backend), against the test host and the test server.

import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { SKIP_MESSAGE, TestBrowser, TestHost, sentCommands, testHostMissing } from "./harness";
import { SERVICES_MISSING, postgres, psql, screenshotBothThemes } from "./services";

const NAME = "orders-pg";

/** The answer of the next load_view the page sends: the report, or the failure. */
async function nextViewAnswer(page: Page, send: () => Promise<void>): Promise<{ ok?: unknown; err?: { message: string } }> {
  const [response] = await Promise.all([page.waitForResponse((each) => each.url().endsWith("/__invoke/load_view")), send()]);
  return (await response.json()) as { ok?: unknown; err?: { message: string } };
}

// The account the connection signs in with: the test cluster's monitoring role, which the
// test can bar from signing in again while its connection is gone.
const monitor = {
  user: process.env["TAVOLK_PG_MONITOR_USER"] ?? "",
  password: process.env["TAVOLK_PG_MONITOR_PASSWORD"] ?? "",
};

const statusOf = (page: Page) => page.locator(".sidebar .connection-entry", { hasText: NAME }).locator(".status-dot").getAttribute("title");

describe.skipIf(testHostMissing || postgres === undefined || monitor.user === "")("a lost server connection against the test host", () => {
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
    if (postgres !== undefined) await psql(postgres, postgres.statsDatabase, `ALTER ROLE "${monitor.user}" LOGIN;`);
  });

  it("stops showing the connection as connected, and Retry goes to the back end again", async () => {
    if (postgres === undefined) return;
    const server = postgres;
    await host.invoke("save_connection", {
      config: {
        id: "",
        name: NAME,
        engine: "postgres",
        environment: "development",
        host: server.host,
        port: server.port,
        username: monitor.user,
        database: server.statsDatabase,
        auth_database: null,
        tls: "disable",
        read_only: false,
        ssh: null,
        path: null,
        group: null,
        order: 0,
      },
      password: monitor.password,
      sshSecret: null,
    });
    const page = await browser.open(host);
    await page.getByRole("button", { name: new RegExp(`^PostgreSQL ${NAME}`) }).click();
    const tabs = page.getByRole("navigation", { name: "PostgreSQL views" });
    await tabs.waitFor({ timeout: 30_000 });
    await tabs.getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("region", { name: "Sessions by state" }).waitFor();
    expect(await statusOf(page)).toBe("connected");

    // The session's server backends end, and its account may not sign in again for now:
    // whether or not the engine tries to reopen its connection, the next view finds it gone.
    const ended = await psql(
      server,
      server.statsDatabase,
      `ALTER ROLE "${monitor.user}" NOLOGIN; SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '${monitor.user}';`,
    );
    expect(Number(ended.trim())).toBeGreaterThan(0);

    const answer = await nextViewAnswer(page, () => page.keyboard.press("Control+r"));
    if (answer.err === undefined) throw new Error("the view loaded although its connection was gone");

    // The view said the connection is gone: no list shows it connected any more,
    // and the connection screen offers Retry with that message.
    await page.waitForFunction(
      (name) =>
        [...document.querySelectorAll(".sidebar .connection-entry")].some(
          (entry) => entry.textContent.includes(name) && entry.querySelector(".status-dot.error") !== null,
        ),
      NAME,
    );
    const box = page.locator(".connection-screen > [role=alert]");
    await box.waitFor();
    expect(await box.textContent()).toContain(answer.err.message.split("\n")[0]);
    expect(await tabs.count()).toBe(0);
    await screenshotBothThemes(page, "postgres-connection-lost");

    // The server takes the account back; Retry goes to the back end again.
    await psql(server, server.statsDatabase, `ALTER ROLE "${monitor.user}" LOGIN;`);
    const before = (await sentCommands(page)).length;
    const retried = await nextViewAnswer(page, () => box.getByRole("button", { name: "Retry" }).click());
    const after = (await sentCommands(page)).slice(before);
    expect(after.slice(0, 2)).toEqual(["connect", "load_view"]);
    if (retried.err === undefined) {
      console.log(`lost connection: "${answer.err.message}"; after Retry the engine reopened it and the view loaded`);
      await page.getByRole("region", { name: "Sessions by state" }).waitFor();
      expect(await statusOf(page)).toBe("connected");
      await screenshotBothThemes(page, "postgres-connection-back");
    } else {
      // Without an engine that reopens its connection, the view fails again and says so again.
      console.log(`lost connection: the engine did not reopen it; the view failed again with: ${retried.err.message}`);
      await box.waitFor();
      expect(await statusOf(page)).toBe("error");
      // The dashboard's card offers to connect and says why it is not connected.
      await page.getByRole("button", { name: "Dashboard" }).click();
      const card = page.locator(".dashboard-card", { hasText: NAME });
      await card.getByRole("button", { name: "Connect" }).waitFor();
      expect(await card.locator(".card-error").textContent()).toContain(retried.err.message.split("\n")[0]);
    }
  });
});

if (testHostMissing) {
  describe("the lost-connection suite", () => {
    it.skip(SKIP_MESSAGE, () => undefined);
  });
} else if (postgres === undefined || monitor.user === "") {
  describe("the lost-connection suite", () => {
    it.skip(SERVICES_MISSING, () => undefined);
  });
}
