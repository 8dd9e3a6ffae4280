// The MySQL and ClickHouse screens against the test host with the real
// MariaDB and ClickHouse servers of scripts/services.

import { spawn } from "node:child_process";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { TestBrowser, TestHost, testHostMissing } from "./harness";
import { openConnection } from "./screens";
import { screenshotBothThemes, until } from "./services";

const env = process.env;
/** scripts/test starts every service and sources their addresses; a server missing then is a failure. */
const underServices = env["TAVOLK_PG_HOST"] !== undefined;

const mariadb =
  env["TAVOLK_MARIADB_HOST"] !== undefined && env["TAVOLK_MARIADB_PORT"] !== undefined
    ? {
        host: env["TAVOLK_MARIADB_HOST"],
        port: Number(env["TAVOLK_MARIADB_PORT"]),
        database: env["TAVOLK_MARIADB_DATABASE"] ?? "tavolk_test",
        user: env["TAVOLK_MARIADB_ADMIN_USER"] ?? "",
        password: env["TAVOLK_MARIADB_ADMIN_PASSWORD"] ?? "",
      }
    : undefined;

const clickhouse =
  env["TAVOLK_CLICKHOUSE_HOST"] !== undefined && env["TAVOLK_CLICKHOUSE_HTTP_PORT"] !== undefined
    ? {
        host: env["TAVOLK_CLICKHOUSE_HOST"],
        port: Number(env["TAVOLK_CLICKHOUSE_HTTP_PORT"]),
        user: env["TAVOLK_CLICKHOUSE_USER"] ?? "",
        password: env["TAVOLK_CLICKHOUSE_PASSWORD"] ?? "",
      }
    : undefined;

/** Runs SQL with the mariadb client as the admin account. */
function mariadbSql(server: NonNullable<typeof mariadb>, sql: string): Promise<void> {
  const child = spawn("mariadb", ["-h", server.host, "-P", String(server.port), "-u", server.user, "--skip-ssl", server.database], {
    env: { ...process.env, MYSQL_PWD: server.password },
    stdio: ["pipe", "ignore", "pipe"],
  });
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  child.stdin?.end(sql);
  return new Promise((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => {
      if (code === 0) done();
      else fail(new Error(`mariadb exited with ${code}: ${err}`));
    });
  });
}

/** The screen title behind each ClickHouse listing tab. */
const CLICKHOUSE_SCREENS: Readonly<Record<string, string>> = {
  Queries: "Running queries",
  Tables: "Tables",
  Indexes: "Data skipping indexes",
  Parts: "Active parts by partition",
  Merges: "Merges",
  Mutations: "Mutations",
  Replicas: "Replicas",
};

const card = (page: Page, label: string) => page.locator(".kpi-card", { has: page.locator(".kpi-label", { hasText: label }) });

describe.skipIf(testHostMissing)("engine screens against the test host", () => {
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

  it.skipIf(mariadb === undefined && !underServices)("shows the MySQL overview and its table views on MariaDB", async () => {
    if (mariadb === undefined) throw new Error("the MariaDB test server is not in services.env");
    await mariadbSql(
      mariadb,
      `DROP TABLE IF EXISTS e2e_orders;
CREATE TABLE e2e_orders (id INT AUTO_INCREMENT PRIMARY KEY, customer VARCHAR(40), note TEXT, KEY by_customer (customer), KEY by_customer_note (customer, note(20)));
INSERT INTO e2e_orders (customer, note) VALUES ('a', '<b>bold</b>'), ('b', 'plain');
DROP TABLE IF EXISTS e2e_keyless;
CREATE TABLE e2e_keyless (v INT);`,
    );
    await host.invoke("save_connection", {
      config: {
        id: "",
        name: "shop-maria",
        engine: "mysql",
        environment: "local",
        host: mariadb.host,
        port: mariadb.port,
        username: mariadb.user,
        database: mariadb.database,
        tls: "disable",
        read_only: false,
        ssh: null,
      },
      password: mariadb.password,
      sshSecret: null,
    });
    const page = await browser.open(host);
    const tabs = await openConnection(page, "MySQL", "shop-maria", "MariaDB");
    await card(page, "Buffer pool hits").waitFor({ timeout: 30_000 });
    await page.getByText(mariadb.database, { exact: true }).first().waitFor();
    await screenshotBothThemes(page, "mysql-overview");

    await tabs.getByRole("button", { name: "Tables" }).click();
    const keyless = page.locator("tr", { hasText: "e2e_keyless" });
    await keyless.waitFor({ timeout: 30_000 });
    expect(await keyless.locator(".pill.warning").textContent()).toBe("Missing");
    await page.getByRole("searchbox", { name: "Filter this view" }).fill("e2e_orders");
    await until(async () => (await page.locator("tr", { hasText: "e2e_keyless" }).count()) === 0, "the filter to hide e2e_keyless");
    await screenshotBothThemes(page, "mysql-tables");

    await tabs.getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("columnheader", { name: "ID / user" }).waitFor({ timeout: 30_000 });
    await screenshotBothThemes(page, "mysql-sessions");

    await tabs.getByRole("button", { name: "Indexes" }).click();
    await page.locator("tr", { hasText: "by_customer_note" }).first().waitFor({ timeout: 30_000 });
    await screenshotBothThemes(page, "mysql-indexes");
    // Database text stays text.
    expect(await page.locator("b", { hasText: "bold" }).count()).toBe(0);
  });

  it.skipIf(clickhouse === undefined && !underServices)("shows the ClickHouse overview, every listing tab and the console", async () => {
    if (clickhouse === undefined) throw new Error("the ClickHouse test server is not in services.env");
    await host.invoke("save_connection", {
      config: {
        id: "",
        name: "events-ch",
        engine: "clickhouse",
        environment: "local",
        host: clickhouse.host,
        port: clickhouse.port,
        username: clickhouse.user,
        database: "system",
        tls: "disable",
        read_only: true,
        ssh: null,
      },
      password: clickhouse.password,
      sshSecret: null,
    });
    const page = await browser.open(host);
    const tabs = await openConnection(page, "ClickHouse", "events-ch");
    await card(page, "Rows").waitFor({ timeout: 30_000 });
    await screenshotBothThemes(page, "clickhouse-overview");

    // Every listing tab the server offers (the ones whose system table it can read) renders
    // its screen. Servers before 19 know no query parameters, so there a listing may show the
    // server's refusal of its scope parameter instead of the table.
    const version = /^ClickHouse (\d+)\./.exec((await page.getByText(/^ClickHouse \d+\./).first().textContent()) ?? "");
    const refusesParameters = version !== null && Number(version[1]) < 19;
    const titles = (await tabs.getByRole("button").allTextContents()).filter((title) => title !== "Overview" && title !== "Console");
    expect(titles).toEqual(expect.arrayContaining(["Queries", "Tables", "Parts", "Merges", "Mutations", "Replicas"]));
    for (const title of titles) {
      const tab = tabs.getByRole("button", { name: title, exact: true });
      await tab.click();
      // The tab's screen replaces the one before it in the same render, so what is looked
      // for below is the new screen's.
      await until(async () => (await tab.getAttribute("aria-current")) === "page", `the ${title} tab to open`);
      const screenTitle = CLICKHOUSE_SCREENS[title];
      if (screenTitle === undefined) throw new Error(`no screen title known for the ClickHouse tab ${title}`);
      const shown = page.getByRole("heading", { name: screenTitle, exact: true });
      const refused = page.getByRole("alert").getByText(/Listings need a ClickHouse server with query parameters/);
      await (refusesParameters ? shown.or(refused) : shown).first().waitFor({ timeout: 30_000 });
      if (await shown.isVisible()) await page.getByText(/Diagnostic lists show at most (100|200) records\./).waitFor();
      await screenshotBothThemes(page, `clickhouse-${title.toLowerCase()}`);
    }

    await tabs.getByRole("button", { name: "Console" }).click();
    const editor = page.getByRole("textbox", { name: "SQL" });
    await editor.waitFor({ timeout: 30_000 });
    await editor.fill("SELECT name, engine FROM system.tables WHERE database = 'system' AND name IN ('one', 'numbers') ORDER BY name");
    await editor.press("Control+Enter");
    const panel = page.getByRole("region", { name: "Statement 1" });
    await panel.getByRole("gridcell", { name: "SystemNumbers" }).waitFor({ timeout: 30_000 });
    expect(await panel.getByRole("grid").getAttribute("aria-rowcount")).toBe("3");
    await screenshotBothThemes(page, "clickhouse-console");
  });
});
