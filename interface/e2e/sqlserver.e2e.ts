// The SQL Server screens against the test host and the fake TDS server of
// testing/sqlserver in its "views" scenario: database "shop" over TLS with the
// fake's own test CA, a login with monitoring grants and db_datawriter.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFake, type Fake } from "./fakes";
import { TestBrowser, TestHost, sentCommands, testHostMissing } from "./harness";
import { type ViewStop, card, expectNoError, openConnection, row, saveConnection, tabLabels, walkViews } from "./screens";
import { recordArguments, screenshotBothThemes, until } from "./services";

/** Saves the connection to the fake and opens it; resolves with the view tabs. */
async function openShop(browser: TestBrowser, host: TestHost, server: Fake) {
  await saveConnection(
    host,
    {
      name: "shop-mssql",
      engine: "sqlserver",
      host: "localhost",
      port: server.port,
      username: "tavolk",
      database: "shop",
      tls: "require",
      tls_ca_file: server.printed["ca"],
    },
    "peer-secret",
  );
  const page = await browser.open(host);
  const tabs = await openConnection(page, "Microsoft SQL Server", "shop-mssql");
  return { page, tabs };
}

describe.skipIf(testHostMissing)("the SQL Server screens against the fake server", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let server: Fake;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    server = await startFake("testing/sqlserver/tavolk-fake-tds", ["views"], ["ca"]);
    host = await TestHost.start();
  });
  afterEach(async () => {
    await host.stop();
    await server.stop();
  });

  it("shows the overview, every table view and the access screen", async () => {
    const { page, tabs } = await openShop(browser, host, server);
    expect(await tabLabels(tabs)).toEqual([
      "Overview",
      "Sessions",
      "Locks",
      "Query performance",
      "Tables",
      "Columns",
      "Indexes",
      "Access & limits",
      "SQL console",
    ]);

    await page.getByRole("heading", { name: "SQL Server overview" }).waitFor({ timeout: 30_000 });
    await card(page, "Database").getByText("shop", { exact: true }).waitFor({ timeout: 30_000 });
    expect(await card(page, "Database").textContent()).toBe("DatabaseshopONLINE");
    expect(await card(page, "Visible tables").textContent()).toContain("4");
    expect(await card(page, "Database mode").textContent()).toContain("Read-write");
    const finding = page.getByRole("region", { name: "This account has write or administrative grants" });
    expect(await finding.textContent()).toContain('Visible grants: ["db datawriter"]');
    await page.getByText("Developer Edition (64-bit)").waitFor();
    await page.getByText("reporter", { exact: true }).waitFor();
    await page.getByRole("heading", { name: "Connection round trip" }).waitFor();
    await expectNoError(page);
    await screenshotBothThemes(page, "sqlserver-overview");

    // Each table view: its tab, its title, a row only that view lists, and its note.
    const views: ViewStop[] = [
      ["Sessions", "Sessions", "nightly-billing", /^Activity in the connected database/],
      ["Locks", "Locks", "SHARED_TRANSACTION_WORKSPACE", /^Locks reported for the connected database/],
      ["Query performance", "Query performance", "GROUP BY c.region", /^Query-cache statistics filtered by the plan's database ID/],
      ["Tables", "Tables", "orders_history", /^Row counts are estimates from partition metadata/],
      ["Columns", "Columns", "customer_id", /^Visible user-table columns/],
      ["Indexes", "Indexes", "IX_orders_customer", /^One row per index column/],
    ];
    await walkViews(page, tabs, "sqlserver", views);
    // Typed values arrive as the server's text: a blocked request, a NULL and a MAX length.
    await tabs.getByRole("button", { name: "Sessions", exact: true }).click();
    await row(page, "LCK_M_U").waitFor({ timeout: 30_000 });
    expect(await row(page, "nightly-billing").locator(".cell-null").count()).toBeGreaterThan(0);
    await tabs.getByRole("button", { name: "Columns", exact: true }).click();
    await row(page, "notes").getByText("-1", { exact: true }).waitFor({ timeout: 30_000 });

    await tabs.getByRole("button", { name: "Access & limits" }).click();
    await card(page, "Write/admin grants").getByText("Detected").waitFor({ timeout: 30_000 });
    expect(await card(page, "Monitoring").textContent()).toContain("Server scope");
    expect(await card(page, "Result limit").textContent()).toContain(`${(1000).toLocaleString()} rows`);
    expect(await page.getByRole("region", { name: "Visible write or administrative privileges" }).textContent()).toContain("db datawriter");
    await page.getByText(/^Lock wait: /).waitFor();
    await expectNoError(page);
    await screenshotBothThemes(page, "sqlserver-access");
  });

  it("reloads sessions and locks on their timer, queries, tables, columns and indexes only on request", async () => {
    // A browser of its own with an installed clock, so half a minute of timers runs at once.
    const clocked = await TestBrowser.launch();
    try {
      await clocked.context.clock.install();
      const { page, tabs } = await openShop(clocked, host, server);
      await page.getByRole("heading", { name: "SQL Server overview" }).waitFor({ timeout: 30_000 });
      const loads = recordArguments(page, "load_view");
      const loadsOf = (view: string) => loads.filter((each) => each["view"] === view).length;
      const sentLoads = async () => (await sentCommands(page)).filter((name) => name === "load_view").length;

      const cases: [tab: string, view: string, timed: boolean][] = [
        ["Sessions", "sessions", true],
        ["Locks", "locks", true],
        ["Query performance", "queries", false],
        ["Tables", "tables", false],
        ["Columns", "columns", false],
        ["Indexes", "indexes", false],
      ];
      for (const [tab, view, timed] of cases) {
        await tabs.getByRole("button", { name: tab, exact: true }).click();
        await until(async () => loadsOf(view) >= 1, `the first load of ${view}`);
        await page.locator(".data-table tbody tr").first().waitFor({ timeout: 30_000 });
        // The page's bridge records a command as it is sent, so what the timers sent is counted
        // once runFor returns; 31 seconds pass every period of these screens (10 s, 30 s).
        const before = await sentLoads();
        await page.clock.runFor(31_000);
        const after = await sentLoads();
        if (timed) {
          expect(after, view).toBeGreaterThan(before);
          await until(async () => loadsOf(view) >= 2, `${view} to reload by itself`);
        } else {
          expect(after, view).toBe(before);
          // Its Refresh button and the refresh request (Ctrl+R) still reload it.
          await page.getByRole("button", { name: "Refresh" }).click();
          await until(async () => loadsOf(view) === 2, `${view} to reload on Refresh`);
          // One load runs at a time, so the request waits for the first reload to end.
          await until(async () => (await page.locator(".spinning").count()) === 0, `${view} to finish reloading`);
          await page.keyboard.press("Control+r");
          await until(async () => loadsOf(view) === 3, `${view} to reload on the refresh request`);
        }
      }
      await expectNoError(page);
    } finally {
      await clocked.close();
    }
  });
});
