import type { ChildProcess } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { focusedElement } from "./accessibility";
import { SKIP_MESSAGE, TestBrowser, TestHost, screenshot, testHostMissing } from "./harness";
import { SERVICES_MISSING, postgres, psql, psqlInBackground, screenshotBothThemes, sqlite3, until } from "./services";

interface Saved {
  id: string;
}

// The statistics of this database start afresh, so its statements are the ones this suite
// runs and not what earlier runs against a long-lived test server left behind.
const SCHEMA_SQL = `
SELECT pg_stat_statements_reset(0, (SELECT oid FROM pg_database WHERE datname = current_database()), 0);
DROP SCHEMA IF EXISTS "Shop" CASCADE;
CREATE SCHEMA "Shop";
CREATE TABLE "Shop".orders (id int PRIMARY KEY, ref int, note text);
CREATE INDEX orders_ref ON "Shop".orders (ref);
CREATE INDEX orders_ref_dup ON "Shop".orders (ref);
CREATE TABLE "Shop".lines (id int PRIMARY KEY, "Order" int REFERENCES "Shop".orders (id));
INSERT INTO "Shop".orders SELECT g, g % 10, 'note ' || g FROM generate_series(1, 500) g;
INSERT INTO "Shop".lines SELECT g, g FROM generate_series(1, 200) g;
ANALYZE "Shop".orders;
SELECT count(*) FROM "Shop".orders WHERE ref = 3;
SELECT sum(id) FROM "Shop".lines;
`;

/** Opens a saved connection from the sidebar and waits for its view tabs. */
async function openConnection(page: Page, name: string, flavor: string) {
  await page.getByRole("button", { name: new RegExp(`^${flavor} ${name}`) }).click();
  const tabs = page.getByRole("navigation", { name: `${flavor} views` });
  await tabs.waitFor({ timeout: 30_000 });
  return tabs;
}

/** Ends the lock sessions, their server backends first, and waits until their locks are gone. */
async function releaseLocks(server: NonNullable<typeof postgres>, children: ChildProcess[]) {
  await psql(
    server,
    server.statsDatabase,
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE 'tavolk-e2e-lock-%';",
  );
  for (const child of children.splice(0)) child.kill("SIGTERM");
  await until(
    async () =>
      (await psql(server, server.statsDatabase, "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'tavolk-e2e-lock-%';")).trim() === "0",
    "the lock sessions to end",
  );
}

/** The key-figure card of that label. */
const card = (page: Page, label: string) => page.locator(".kpi-card", { has: page.locator(".kpi-label", { hasText: label }) });

describe.skipIf(testHostMissing || postgres === undefined)("the PostgreSQL views against the test host", () => {
  let browser: TestBrowser;
  let host: TestHost;
  const background: ChildProcess[] = [];

  beforeAll(async () => {
    browser = await TestBrowser.launch();
    if (postgres !== undefined) await psql(postgres, postgres.statsDatabase, SCHEMA_SQL);
  });
  afterAll(async () => {
    await browser.close();
    if (postgres !== undefined) await psql(postgres, postgres.statsDatabase, 'DROP SCHEMA IF EXISTS "Shop" CASCADE;');
  });
  beforeEach(async () => {
    host = await TestHost.start();
  });
  afterEach(async () => {
    if (postgres !== undefined) await releaseLocks(postgres, background);
    await host.stop();
  });

  it("shows a real lock chain, each queries sort, and a duplicate index with its quoted DROP text", async () => {
    if (postgres === undefined) return;
    const server = postgres;
    await host.invoke<Saved>("save_connection", {
      config: {
        id: "",
        name: "shop-db",
        engine: "postgres",
        environment: "staging",
        host: server.host,
        port: server.port,
        username: server.user,
        database: server.statsDatabase,
        tls: "disable",
        read_only: true,
        ssh: null,
      },
      password: server.password,
      sshSecret: null,
    });
    const page = await browser.open(host);
    const tabs = await openConnection(page, "shop-db", "PostgreSQL");
    await card(page, "Cache hits").waitFor();
    await screenshotBothThemes(page, "postgres-overview");

    // A lock chain: one session holds the table, another waits for it.
    background.push(
      psqlInBackground(
        server,
        server.statsDatabase,
        'BEGIN; LOCK TABLE "Shop".orders IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);',
        "tavolk-e2e-lock-holder",
      ),
    );
    await until(
      async () =>
        (await psql(server, server.statsDatabase, "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND relation = '\"Shop\".orders'::regclass AND granted;")).trim() === "1",
      "the holder's lock",
    );
    background.push(psqlInBackground(server, server.statsDatabase, 'SELECT count(*) FROM "Shop".orders;', "tavolk-e2e-lock-waiter"));
    await until(
      async () =>
        (await psql(server, server.statsDatabase, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tavolk-e2e-lock-waiter' AND wait_event_type = 'Lock';")).trim() === "1",
      "the waiter to wait",
    );

    await tabs.getByRole("button", { name: "Locks" }).click();
    const chains = card(page, "Wait chains");
    await chains.locator(".big-value", { hasText: /^1$/ }).waitFor({ timeout: 15_000 });
    expect(await chains.locator(".kpi-sub").textContent()).toBe("1 process stuck behind them");
    const tree = page.getByRole("list", { name: "Wait chains" });
    expect(await tree.locator(".lock-node").count()).toBe(2);
    expect(await tree.locator(".lock-node-line").first().textContent()).toContain("tavolk-e2e-lock-holder");
    expect(await tree.locator(".lock-tree .lock-node-line").textContent()).toContain("tavolk-e2e-lock-waiter");
    expect(await tree.getByText("blocking").count()).toBe(1);
    await screenshotBothThemes(page, "postgres-locks");

    await tabs.getByRole("button", { name: "Sessions" }).click();
    await page.locator("tr.blocked", { hasText: "tavolk-e2e-lock-waiter" }).waitFor();
    await page.locator("tr.blocker", { hasText: "tavolk-e2e-lock-holder" }).waitFor();
    await screenshotBothThemes(page, "postgres-sessions");
    // Ending psql does not end a backend asleep in pg_sleep; the lock goes with the backend.
    await releaseLocks(server, background);

    await tabs.getByRole("button", { name: "Queries" }).click();
    await card(page, "Top statement").waitFor();
    for (const [label, sort] of [
      ["Mean time", "mean"],
      ["Calls", "calls"],
      ["Rows", "rows"],
      ["Disk reads", "io"],
      ["Temp files", "temp"],
      ["Total time", "total"],
    ] as const) {
      const answered = page.waitForResponse(
        (response) =>
          response.url().endsWith("/__invoke/load_view") &&
          (JSON.parse(response.request().postData() ?? "{}") as { params?: { sort?: string } }).params?.sort === sort,
      );
      await page.getByRole("group", { name: "Sort by" }).getByRole("button", { name: label, exact: true }).click();
      const answer = (await (await answered).json()) as { ok?: { sort: string; statements: unknown[] } };
      expect(answer.ok?.sort).toBe(sort);
      expect(answer.ok?.statements.length).toBeGreaterThan(0);
      await page.getByRole("group", { name: "Sort by" }).getByRole("button", { name: label, exact: true, pressed: true }).waitFor();
      await page.locator("tr.openable").first().waitFor();
      expect(await page.locator(".view-error").count()).toBe(0);
    }
    // At the smallest window the Details button of a row is in view and answers a click as it is:
    // the Statement column narrows rather than the table scrolling sideways.
    await page.setViewportSize({ width: 1024, height: 768 });
    const statements = page.getByRole("grid", { name: "Statements" });
    const details = statements.getByRole("button", { name: /^Details of / }).first();
    await details.evaluate((button) => {
      button.closest("tr")?.scrollIntoView({ block: "center" });
    });
    const reach = await details.evaluate((button) => {
      const wrap = button.closest(".table-wrap");
      const box = button.getBoundingClientRect();
      const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      return {
        sideways: wrap === null || wrap.scrollWidth > wrap.clientWidth,
        inWindow: box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 && box.bottom <= window.innerHeight,
        onTop: hit !== null && button.contains(hit),
      };
    });
    expect(reach).toEqual({ sideways: false, inWindow: true, onTop: true });
    await screenshot(page, "postgres-queries-1024", { keepWindow: true });
    await details.click();
    await page.getByRole("button", { name: "Copy SQL" }).waitFor();
    expect(await details.getAttribute("aria-expanded")).toBe("true");
    await page.setViewportSize({ width: 1280, height: 800 });
    await screenshotBothThemes(page, "postgres-queries");

    await tabs.getByRole("button", { name: "Tables" }).click();
    await page.locator(".result-row.openable", { hasText: "Shop.orders" }).or(page.locator(".result-row.openable", { hasText: "orders" })).first().waitFor();
    await screenshotBothThemes(page, "postgres-tables");

    await tabs.getByRole("button", { name: "Indexes" }).click();
    await page.getByText('CREATE INDEX CONCURRENTLY ON "Shop".lines ("Order");').waitFor();
    await page.getByRole("group", { name: "Show" }).getByRole("button", { name: "Duplicate and redundant" }).click();
    // Which of the two identical indexes is kept depends on their scans; the other is the duplicate.
    const duplicate = page.locator(".result-row.openable", { has: page.locator(".pill.warning", { hasText: "duplicate" }) });
    await duplicate.waitFor();
    const name = (await duplicate.getByRole("gridcell").first().locator(".mono").textContent()) ?? "";
    const kept = name === "orders_ref" ? "orders_ref_dup" : "orders_ref";
    expect(["orders_ref", "orders_ref_dup"]).toContain(name);
    expect(await duplicate.locator("[role=gridcell]:not(.row-control)").last().textContent()).toContain(`covered by ${kept}`);
    await duplicate.click();
    await page.getByText(`It has the same columns as ${kept}, which already serves every query this one could.`).waitFor();
    // "Shop" has an upper-case letter, so the schema is quoted; the index name is not.
    await page.getByText(`DROP INDEX CONCURRENTLY "Shop".${name};`).waitFor();
    await screenshotBothThemes(page, "postgres-indexes");
  });

  it("draws only the rows in view of a database with 3,000 tables, and a filter narrows them at once", async () => {
    if (postgres === undefined) return;
    const server = postgres;
    // A database of its own, so the reports of the other tests are not thousands long.
    const database = `tavolk_e2e_many_${process.pid}`;
    await psql(server, "postgres", `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    await psql(server, "postgres", `CREATE DATABASE ${database}`);
    try {
      await psql(
        server,
        database,
        "DO $$ BEGIN FOR i IN 1..3000 LOOP EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, v int)', i); EXECUTE format('CREATE INDEX t%s_v ON t%s (v)', i, i); END LOOP; END $$;",
      );
      await host.invoke<Saved>("save_connection", {
        config: { id: "", name: "many-db", engine: "postgres", environment: "staging", host: server.host, port: server.port, username: server.user, database, tls: "disable", read_only: true, ssh: null },
        password: server.password,
        sshSecret: null,
      });
      const page = await browser.open(host);
      const tabs = await openConnection(page, "many-db", "PostgreSQL");
      for (const [view, all, filter, match] of [
        ["Tables", "1,000 of 1,000 tables", "t1000", "public.t1000"],
        ["Indexes", "2,000 of 2,000 indexes", "t1000_v", "public.t1000_v"],
      ] as const) {
        await tabs.getByRole("button", { name: view, exact: true }).click();
        const grid = page.getByRole("grid", { name: view });
        await grid.waitFor({ timeout: 30_000 });
        // The report stopped at its limit, and the footnote says so.
        const footnote = page.locator(".footnote").filter({ hasText: `${all} · the report stops at the ${all.split(" ")[0]} largest` });
        await footnote.waitFor();
        const rows = grid.locator(".result-body [role=row][data-row-key]");
        // The grid holds every row and draws a screenful.
        expect(await grid.getAttribute("aria-rowcount")).toBe(view === "Tables" ? "1001" : "2001");
        expect(await rows.count(), view).toBeLessThan(60);
        // Scrolled to its end, it draws its last rows.
        await grid.evaluate((box) => {
          box.scrollTop = box.scrollHeight;
        });
        await until(async () => (await grid.locator(`[aria-rowindex="${view === "Tables" ? 1001 : 2001}"]`).count()) === 1, `the last row of ${view}`);
        expect(await rows.count(), view).toBeLessThan(60);
        await page.getByRole("searchbox", { name: view === "Tables" ? "Filter by table or schema…" : "Filter by index, table, column…" }).fill(filter);
        await until(async () => (await rows.count()) === 1, `the filter to keep one row of ${view}`);
        expect(await rows.first().getAttribute("data-row-key")).toBe(match);
        await page.locator(".footnote").filter({ hasText: /^1 of / }).waitFor();
        await screenshotBothThemes(page, `postgres-many-${view.toLowerCase()}`);
      }
    } finally {
      // The session of the test host goes with the database.
      await psql(server, "postgres", `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    }
  });
});

describe.skipIf(testHostMissing)("the SQLite views against the test host", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let folder: string;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    host = await TestHost.start();
    folder = await mkdtemp(join(tmpdir(), "tavolk-e2e-sqlite-"));
  });
  afterEach(async () => {
    await host.stop();
    await rm(folder, { recursive: true, force: true });
  });

  it("shows a file's overview, tables, quoted index SQL, pragmas and quick check", async () => {
    const file = join(folder, "shop.db");
    await sqlite3(
      file,
      `PRAGMA journal_mode = WAL;
PRAGMA user_version = 7;
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT NOT NULL, total REAL);
CREATE INDEX orders_customer ON orders (customer);
CREATE INDEX "orders by customer" ON orders (customer);
CREATE TABLE "order items" ("item id" INTEGER PRIMARY KEY, "Order" INTEGER REFERENCES orders (id), note TEXT);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO orders SELECT i, 'customer ' || (i % 50), i * 1.5 FROM n;
INSERT INTO "order items" SELECT id, id, 'line <b>' || id || '</b>' FROM orders;
INSERT INTO settings VALUES ('theme', 'dark');
`,
    );
    await host.invoke<Saved>("save_connection", {
      config: { id: "", name: "shop-file", engine: "sqlite", environment: "local", host: "", port: 0, read_only: false, ssh: null, path: file },
      password: null,
      sshSecret: null,
    });
    const page = await browser.open(host);
    const tabs = await openConnection(page, "shop-file", "SQLite");
    await card(page, "Schema").waitFor();
    expect(await card(page, "Write-ahead log").locator(".kpi-sub").textContent()).toBe("journal_mode wal");
    await screenshotBothThemes(page, "sqlite-overview");

    await tabs.getByRole("button", { name: "Tables" }).click();
    await page.getByRole("gridcell", { name: /^order items/ }).waitFor();
    expect(await page.locator("tr", { hasText: "settings" }).getByText("without rowid").count()).toBe(1);
    await screenshotBothThemes(page, "sqlite-tables");

    await tabs.getByRole("button", { name: "Indexes" }).click();
    await page.getByText('CREATE INDEX "order items_Order" ON "order items" ("Order");').waitFor();
    const duplicate = page.locator("tr.blocker", { has: page.locator(".pill.warning", { hasText: "duplicate" }) });
    await duplicate.first().waitFor();
    const name = (await duplicate.first().locator("td").first().textContent()) ?? "";
    expect(["orders_customer", "orders by customer"]).toContain(name);
    await duplicate.first().click();
    await page.getByText(`DROP INDEX "${name}" saves the space and the work on every write.`, { exact: false }).waitFor();
    await screenshotBothThemes(page, "sqlite-indexes");

    await tabs.getByRole("button", { name: "Pragmas" }).click();
    const stored = page.getByRole("region", { name: "Stored in the file" });
    await stored.waitFor();
    expect(await stored.textContent()).toContain("journal_mode");
    await page.getByRole("button", { name: "Run quick check" }).click();
    await page.getByText("No problems found.").waitFor({ timeout: 30_000 });
    expect(await stored.textContent()).toContain("journal_mode");
    await screenshotBothThemes(page, "sqlite-pragmas");
  });
});

describe.skipIf(testHostMissing)("the keyboard in a SQLite file's tables", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let folder: string;
  let page: Page;
  let tabs: Awaited<ReturnType<typeof openConnection>>;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    host = await TestHost.start();
    folder = await mkdtemp(join(tmpdir(), "tavolk-e2e-sqlite-"));
    const file = join(folder, "keys.db");
    await sqlite3(file, "CREATE TABLE alpha (id INTEGER PRIMARY KEY); CREATE TABLE beta (id INTEGER PRIMARY KEY, note TEXT);");
    await host.invoke<Saved>("save_connection", {
      config: { id: "", name: "keys-file", engine: "sqlite", environment: "local", host: "", port: 0, read_only: false, ssh: null, path: file },
      password: null,
      sshSecret: null,
    });
    page = await browser.open(host);
    tabs = await openConnection(page, "keys-file", "SQLite");
  });
  afterEach(async () => {
    await host.stop();
    await rm(folder, { recursive: true, force: true });
  });

  /** Presses Tab from the focused element until focus is inside that element (a bounded walk). */
  async function tabInto(selector: string): Promise<void> {
    const inside = () => page.evaluate((at) => document.querySelector(at)?.contains(document.activeElement) === true, selector);
    for (let presses = 0; presses < 40 && !(await inside()); presses += 1) await page.keyboard.press("Tab");
    expect(await inside()).toBe(true);
  }

  /** Opens the menu on the focused element with Shift+F10, chooses Copy cell and waits for that text on the clipboard. */
  async function copyActiveCell(text: string): Promise<void> {
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Context menu" });
    await menu.waitFor();
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Copy cell", "Copy row"]);
    await page.keyboard.press("Enter");
    await until(async () => (await host.invoke<string>("clipboard|read_text")) === text, `"${text}" on the clipboard`);
  }

  it("moves the console result's active cell by keys, scrolls to it and copies it from Shift+F10", async () => {
    await tabs.getByRole("button", { name: /console/i }).click();
    const sql = page.getByRole("textbox", { name: "SQL" });
    await sql.fill("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) SELECT i AS id, 'name ' || i AS name, i * 2 AS twice FROM n;");
    await sql.press("Control+Enter");
    const grid = page.getByRole("grid", { name: "Result rows" });
    await grid.waitFor();
    await page.setViewportSize({ width: 1024, height: 768 });
    // The editor keeps Tab for indenting: the keyboard starts from the result's first button.
    await page.getByRole("button", { name: "Copy as TSV" }).focus();
    await tabInto(".result-grid");
    expect(await focusedElement(page)).toMatchObject({ name: "1", visible: true, ringed: true });

    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowRight");
    expect(await focusedElement(page)).toMatchObject({ name: "name 3", visible: true, ringed: true });
    await screenshot(page, "sqlite-console-active-cell", { keepWindow: true });
    // 300 rows are more than the grid draws: the last cell is drawn and scrolled to.
    await page.keyboard.press("Control+End");
    expect(await focusedElement(page)).toMatchObject({ name: "600", visible: true, ringed: true });
    await page.keyboard.press("PageUp");
    await page.keyboard.press("Home");
    const paged = await focusedElement(page);
    expect(paged).toMatchObject({ visible: true, ringed: true });
    expect(Number(paged.name)).toBeLessThan(300);
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("End");
    expect(await focusedElement(page)).toMatchObject({ name: "4", visible: true });
    await screenshot(page, "sqlite-console-active-cell-last-column", { keepWindow: true });

    await copyActiveCell("4");
    // The menu gives focus back to the cell it copied.
    expect(await focusedElement(page)).toMatchObject({ name: "4", ringed: true });
  });

  it("moves a view table's active cell by keys and copies it from Shift+F10", async () => {
    await tabs.getByRole("button", { name: "Tables" }).click();
    const table = page.getByRole("grid", { name: "Tables" });
    await table.getByRole("gridcell", { name: /^beta/ }).waitFor();
    await page.setViewportSize({ width: 1024, height: 768 });
    await tabs.getByRole("button", { name: "Tables" }).focus();
    await tabInto("table.data-table");
    const first = await focusedElement(page);
    expect(first).toMatchObject({ tag: "td", visible: true, ringed: true });
    expect(first.name).toMatch(/^alpha/);

    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("End");
    const last = await focusedElement(page);
    expect(last).toMatchObject({ tag: "td", visible: true, ringed: true });
    const lastText = await table.locator("tbody tr").nth(1).locator("td").last().textContent();
    expect(last.name).toBe(lastText?.trim());
    await screenshot(page, "sqlite-tables-active-cell", { keepWindow: true });
    await copyActiveCell(lastText ?? "");
  });
});

if (testHostMissing) {
  describe("the views suite", () => {
    it.skip(SKIP_MESSAGE, () => undefined);
  });
} else if (postgres === undefined) {
  describe("the PostgreSQL views suite", () => {
    it.skip(SERVICES_MISSING, () => undefined);
  });
}
