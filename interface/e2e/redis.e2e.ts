// The Redis screens against the test host: the real Redis 7 of scripts/services
// for the overview, memory, keys, clients and slow log, and the fake RESP
// server of testing/resp for the vectors screen (plain Redis 7 has no search
// module and no vector sets).

import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import { connect, createServer, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFake, type Fake } from "./fakes";
import { focusedElement } from "./accessibility";
import { TestBrowser, TestHost, WINDOW_SIZES, screenshot, testHostMissing, wholeScreenHeight } from "./harness";
import { openConnection } from "./screens";
import { recordArguments, screenshotBothThemes, until } from "./services";

const env = process.env;
/** scripts/test starts every service and sources their addresses; a server missing then is a failure. */
const underServices = env["TAVOLK_PG_HOST"] !== undefined;

const redis =
  env["TAVOLK_REDIS_HOST"] !== undefined && env["TAVOLK_REDIS_PORT"] !== undefined
    ? { host: env["TAVOLK_REDIS_HOST"], port: Number(env["TAVOLK_REDIS_PORT"]), password: env["TAVOLK_REDIS_PASSWORD"] ?? "" }
    : undefined;
type Redis = NonNullable<typeof redis>;

/** A database of its own, so the key browser and the memory sample see this suite's keys. */
const DATABASE = 13;
/** Unique per run: the server is shared and outlives the suite. */
const PREFIX = `e2e-redis:${process.pid.toString(36)}${Date.now().toString(36)}`;
const ITEMS = 450;
/** The key browser's long scan: 4,000 keys in a database of their own, away from the memory sample's. */
const BULK_DATABASE = 14;
const BULK_KEYS = 4000;

/** Runs redis-cli as the default user on the suite's database; commands come one a line on standard input. */
function redisCli(server: Redis, input: string, database = DATABASE): Promise<string> {
  const child = spawn("redis-cli", ["-h", server.host, "-p", String(server.port), "-n", String(database), "--no-auth-warning"], {
    env: { ...process.env, REDISCLI_AUTH: server.password },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout?.on("data", (chunk: Buffer) => (out += chunk.toString()));
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  child.stdin?.end(input);
  return new Promise((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => {
      if (code === 0 && !/^\(error\)|^ERR|^NOAUTH/m.test(out)) done(out);
      else fail(new Error(`redis-cli exited with ${code}: ${err}${out}`));
    });
  });
}

/** The key grid's rows, all of them: the grid draws only those in view, so it is scrolled through from the top. */
async function keyGridRows(page: Page): Promise<string[][]> {
  const grid = page.getByRole("grid", { name: "Keys" });
  const rows = new Map<number, string[]>();
  await grid.evaluate((box) => (box.scrollTop = 0));
  for (;;) {
    const drawn = await grid.evaluate((box) =>
      [...box.querySelectorAll(".result-body [role=row]")].map((row) => [
        Number(row.getAttribute("aria-rowindex")),
        [...row.querySelectorAll("[role=gridcell]")].map((cell) => cell.textContent ?? ""),
      ]),
    );
    for (const [index, cells] of drawn as [number, string[]][]) rows.set(index, cells);
    const moved = await grid.evaluate((box) => {
      const before = box.scrollTop;
      box.scrollTop += box.clientHeight - 40;
      return box.scrollTop !== before;
    });
    if (!moved) break;
    // The grid draws the rows of its new place on its scroll event.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
  return [...rows.entries()].sort(([a], [b]) => a - b).map(([, cells]) => cells);
}

/** The number of rows the key grid says it holds, its header not counted. */
const keyGridRowCount = async (page: Page) => Number(await page.getByRole("grid", { name: "Keys" }).getAttribute("aria-rowcount")) - 1;

/** The elements the key grid has drawn. */
const keyGridNodes = (page: Page) => page.getByRole("grid", { name: "Keys" }).evaluate((box) => box.querySelectorAll("*").length);

/** Keys of five types, a third with a time to live, and a few that the pattern must leave out. */
function seedCommands(): string {
  const lines: string[] = [];
  for (let i = 0; i < ITEMS; i += 1) {
    const key = `${PREFIX}:item:${i}`;
    switch (i % 5) {
      case 0:
        lines.push(`SET ${key} value-${i}`);
        break;
      case 1:
        lines.push(`HSET ${key} name n${i} size ${i}`);
        break;
      case 2:
        lines.push(`RPUSH ${key} a b c`);
        break;
      case 3:
        lines.push(`SADD ${key} x y`);
        break;
      default:
        lines.push(`ZADD ${key} 1 one 2 two`);
    }
    if (i % 3 === 0) lines.push(`EXPIRE ${key} 7200`);
  }
  for (let i = 0; i < 5; i += 1) lines.push(`SET ${PREFIX}:other:${i} left-out`);
  return `${lines.join("\n")}\n`;
}

/** A port the system just handed out and took back. */
function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const address = probe.address();
      probe.close(() => (typeof address === "object" && address !== null ? done(address.port) : fail(new Error("no port"))));
    });
  });
}

/**
 * A redis-server of the test's own, for data that would change what the shared
 * server's other users see (its client list belongs to every test). A start that
 * loses its port to another program takes the next one.
 */
async function ownRedis(): Promise<{ server: Redis; stop(): Promise<void> }> {
  const dir = await mkdtemp(join(tmpdir(), "tavolk-e2e-redis-"));
  const password = randomBytes(12).toString("hex");
  for (let attempt = 0; attempt < 10; attempt += 1) {
    const port = await freePort();
    const child: ChildProcess = spawn(
      "redis-server",
      ["--bind", "127.0.0.1", "--port", String(port), "--dir", dir, "--save", "", "--appendonly", "no", "--requirepass", password, "--logfile", join(dir, "redis.log")],
      { stdio: "ignore" },
    );
    const exited = new Promise<void>((done) => child.once("exit", () => done()));
    let ended = false;
    void exited.then(() => (ended = true));
    const server = { host: "127.0.0.1", port, password };
    await until(async () => ended || (await redisCli(server, "PING\n", 0).then(() => true, () => false)), "the own redis-server to answer");
    if (ended) continue;
    const stop = async () => {
      child.kill("SIGTERM");
      await exited;
      await rm(dir, { recursive: true, force: true });
    };
    return { server, stop };
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error("redis-server did not start");
}

/** A bulk string of the protocol, for a command sent on a socket of its own. */
const bulkString = (text: string) => `$${Buffer.byteLength(text)}\r\n${text}\r\n`;

/** A client connection that signs in and names itself, held open until destroyed. */
function namedClient(server: Redis, name: string): Promise<Socket> {
  return new Promise((done, fail) => {
    const socket = connect(server.port, server.host);
    let answer = "";
    socket.once("error", fail);
    socket.on("data", (chunk: Buffer) => {
      answer += chunk.toString();
      if (answer === "+OK\r\n+OK\r\n") done(socket);
      else if (answer.includes("-")) fail(new Error(`the client was refused: ${answer}`));
    });
    socket.write(`*2\r\n${bulkString("AUTH")}${bulkString(server.password)}*3\r\n${bulkString("CLIENT")}${bulkString("SETNAME")}${bulkString(name)}`);
  });
}

/**
 * The whole screen at each window size the interface is laid out for; a screen taller than
 * the tallest picture is also taken at its end, where the footnotes are.
 */
async function screenshotAtWindowSizes(page: Page, name: string): Promise<void> {
  const canvas = page.locator(".canvas");
  // Each picture is checked against sideways scrolling at its own size only: both sizes are taken.
  for (const size of WINDOW_SIZES) {
    await page.setViewportSize(size);
    await page.setViewportSize({ width: size.width, height: Math.max(size.height, await wholeScreenHeight(page)) });
    await screenshot(page, `${name}-${size.width}`, { keepWindow: true });
    if (await canvas.evaluate((box) => box.scrollHeight > box.clientHeight)) {
      await page.setViewportSize(size);
      await canvas.evaluate((box) => box.scrollTo(0, box.scrollHeight));
      await screenshot(page, `${name}-${size.width}-end`, { keepWindow: true });
      await canvas.evaluate((box) => box.scrollTo(0, 0));
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

const card = (page: Page, label: string) => page.locator(".kpi-card", { has: page.locator(".kpi-label", { hasText: label }) });

/** The "keys" requests among the recorded load_view calls. */
const keyLoads = (calls: Record<string, unknown>[]) => calls.filter((call) => call["view"] === "keys");

async function saveRedis(host: TestHost, name: string, address: { host: string; port: number }, password: string | null, database: string | null) {
  await host.invoke("save_connection", {
    config: {
      id: "",
      name,
      engine: "redis",
      environment: "local",
      host: address.host,
      port: address.port,
      database,
      tls: "disable",
      read_only: false,
      ssh: null,
    },
    password,
    sshSecret: null,
  });
}

describe.skipIf(testHostMissing)("Redis screens against the test host", () => {
  let browser: TestBrowser;
  let host: TestHost;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
    if (redis !== undefined) await redisCli(redis, seedCommands());
  });
  afterAll(async () => {
    await browser.close();
    if (redis !== undefined) {
      const keys = (await redisCli(redis, `KEYS ${PREFIX}:*\n`)).split("\n").filter((line) => line !== "");
      if (keys.length > 0) await redisCli(redis, `${keys.map((key) => `DEL ${key}`).join("\n")}\n`);
    }
  });
  beforeEach(async () => {
    host = await TestHost.start();
  });
  afterEach(async () => {
    await host.stop();
  });

  it.skipIf(redis === undefined && !underServices)("renders the overview, memory sample and clients of a real server", async () => {
    if (redis === undefined) throw new Error("the Redis test server is not in services.env");
    await saveRedis(host, "cache-redis", redis, redis.password, String(DATABASE));
    const page = await browser.open(host);
    const calls = recordArguments(page, "load_view");
    const tabs = await openConnection(page, "Redis", "cache-redis");

    await card(page, "Hit ratio").waitFor({ timeout: 30_000 });
    await card(page, "Operations").locator(".kpi-sub", { hasText: "commands processed per second" }).waitFor();
    await page.getByRole("heading", { name: "Activity" }).waitFor();
    // The test server has no maxmemory: the keys gauge stands in for the memory gauge.
    await page.getByText("no maxmemory limit").waitFor();
    await page.getByText("keys in all databases").waitFor();
    await page.locator(".facts-row dd").getByText(/^Redis 7\./).waitFor();
    await screenshotBothThemes(page, "redis-overview");

    await tabs.getByRole("button", { name: "Memory" }).click();
    await page.getByRole("heading", { name: "Memory by key pattern" }).waitFor({ timeout: 30_000 });
    // Every key of this database is sampled, so the patterns are measured, not estimated; keys group by their first segment.
    await page.locator(".bar-list").getByText("e2e-redis:*").first().waitFor();
    await page.getByText(/^All [\d,]+ keys measured with SCAN and MEMORY USAGE/).waitFor();
    await page.getByRole("heading", { name: "Largest keys" }).waitFor();
    await screenshotBothThemes(page, "redis-memory");
    const memoryCalls = () => calls.filter((call) => call["view"] === "memory").map((call) => call["params"]);
    expect(memoryCalls()[0]).toEqual({ sample: 2000 });
    // Another sample size reloads at once.
    await page.getByRole("group", { name: "Sample" }).getByRole("button", { name: "10,000" }).click();
    await until(async () => memoryCalls().some((params) => (params as { sample?: number }).sample === 10000), "the memory view sampled with 10,000 keys");

    await tabs.getByRole("button", { name: "Clients" }).click();
    await page.getByRole("heading", { name: "Connections by client" }).waitFor({ timeout: 30_000 });
    const self = page.locator("tr", { has: page.locator(".pill", { hasText: "this app" }) });
    await self.first().waitFor();
    await self.first().click();
    await page.locator(".detail-row").getByText("Commands run").waitFor();
    await page.getByText(/ clients from CLIENT LIST · refreshes every 5 seconds · click a row for details$/).waitFor();
    await screenshotBothThemes(page, "redis-clients");
  });

  it.skipIf(redis === undefined && !underServices)("scans keys by pattern page by page, loading only on request", async () => {
    if (redis === undefined) throw new Error("the Redis test server is not in services.env");
    await saveRedis(host, "keys-redis", redis, redis.password, String(DATABASE));
    const page = await browser.open(host);
    const calls = recordArguments(page, "load_view");
    const tabs = await openConnection(page, "Redis", "keys-redis");
    await card(page, "Hit ratio").waitFor({ timeout: 30_000 });
    await tabs.getByRole("button", { name: "Keys" }).click();
    await page.getByText(/ keys loaded with SCAN · pattern /).waitFor({ timeout: 30_000 });
    await until(async () => (await page.getByRole("grid", { name: "Keys" }).count()) > 0, "the first page of keys");
    expect(keyLoads(calls)).toHaveLength(1);
    expect(keyLoads(calls)[0]).toMatchObject({ params: { pattern: "*", cursor: "0", count: 200 } });

    const pattern = `${PREFIX}:item:*`;
    await page.getByRole("searchbox", { name: "Key pattern" }).fill(`  ${pattern}  `);
    await page.getByRole("button", { name: "Scan", exact: true }).click();
    await page.locator(".footnote code", { hasText: pattern }).waitFor();
    const loadMore = page.getByRole("button", { name: "Load more" });
    await loadMore.waitFor({ timeout: 30_000 });
    expect(keyLoads(calls)).toHaveLength(2);
    expect(keyLoads(calls)[1]).toMatchObject({ params: { pattern, cursor: "0", count: 200 } });
    const firstPage = await keyGridRowCount(page);
    const firstNodes = await keyGridNodes(page);
    expect(firstPage).toBeGreaterThanOrEqual(200);
    expect(firstPage).toBeLessThan(ITEMS);
    await page.getByText("no expiry").first().waitFor();
    await screenshotBothThemes(page, "redis-keys");

    // Neither the interface-wide refresh nor the passing of two refresh periods (5 s by default) rescans.
    const refreshes = await page.evaluate(() => {
      const seen = { count: 0 };
      window.addEventListener("tavolk:refresh", () => (seen.count += 1));
      (window as unknown as { __e2eRefreshes: typeof seen }).__e2eRefreshes = seen;
      return seen.count;
    });
    expect(refreshes).toBe(0);
    await page.locator("body").press("Control+r");
    expect(await page.evaluate(() => (window as unknown as { __e2eRefreshes: { count: number } }).__e2eRefreshes.count)).toBe(1);
    await page.waitForTimeout(11_000);
    expect(keyLoads(calls)).toHaveLength(2);
    expect(await keyGridRowCount(page)).toBe(firstPage);

    // "Load more" appends from the cursor until the scan completes; Enter on it, as the keyboard does.
    await loadMore.focus();
    let pages = 0;
    while ((await page.getByText(" · scan complete").count()) === 0) {
      const before = keyLoads(calls).length;
      await page.keyboard.press("Enter");
      // While a page loads the button reads "Scanning…"; then it reads "Load more" again or gives way to " · scan complete".
      await until(
        async () => keyLoads(calls).length > before && (await page.getByRole("button", { name: "Scanning…" }).count()) === 0,
        "the next page",
      );
      const last = keyLoads(calls).at(-1);
      expect(last).toMatchObject({ params: { pattern, count: 200 } });
      expect((last?.["params"] as { cursor: string }).cursor).not.toBe("0");
      // Focus stays where the user was: on Load more, or on the view's heading once the button has gone.
      const focused = await focusedElement(page);
      const complete = (await page.getByText(" · scan complete").count()) > 0;
      expect(focused).toEqual({ tag: complete ? "h2" : "button", name: complete ? "Keys" : "Load more", visible: true, ringed: true });
      pages += 1;
      await screenshot(page, `redis-keys-focus-after-load-more-${pages}`);
    }
    expect(pages).toBeGreaterThan(0);
    // However many pages came, the grid draws one screen of rows.
    expect(await keyGridNodes(page)).toBeLessThanOrEqual(firstNodes);
    const rows = await keyGridRows(page);
    expect(rows).toHaveLength(await keyGridRowCount(page));
    // SCAN may return a key twice while the server resizes its table, never miss one.
    const types = new Map(rows.map(([key, type]) => [key ?? "", type ?? ""]));
    const expiries = new Map(rows.map(([key, , expires]) => [key ?? "", expires ?? ""]));
    expect(expiries.get(`${PREFIX}:item:0`)).toMatch(/^(1h 59m|2h 0m)$/);
    expect(expiries.get(`${PREFIX}:item:1`)).toBe("no expiry");
    expect(new Set(types.keys())).toEqual(new Set(Array.from({ length: ITEMS }, (_, i) => `${PREFIX}:item:${i}`)));
    expect(await page.locator(".footnote").textContent()).toMatch(new RegExp(`^${rows.length} keys loaded with SCAN · pattern `));
    const perType = new Map<string, number>();
    for (const type of types.values()) perType.set(type, (perType.get(type) ?? 0) + 1);
    expect(Object.fromEntries(perType)).toEqual({ string: ITEMS / 5, hash: ITEMS / 5, list: ITEMS / 5, set: ITEMS / 5, zset: ITEMS / 5 });
  });

  it.skipIf(redis === undefined && !underServices)("draws one screen of rows with 4,000 keys loaded, and Load more keeps focus page after page", async () => {
    if (redis === undefined) throw new Error("the Redis test server is not in services.env");
    const bulk = Array.from({ length: BULK_KEYS }, (_, index) => `${PREFIX}:bulk:${index}`);
    await redisCli(redis, bulk.map((key) => `SET ${key} v`).join("\n") + "\n", BULK_DATABASE);
    try {
      await saveRedis(host, "bulk-redis", redis, redis.password, String(BULK_DATABASE));
      const page = await browser.open(host);
      const tabs = await openConnection(page, "Redis", "bulk-redis");
      await card(page, "Hit ratio").waitFor({ timeout: 30_000 });
      await tabs.getByRole("button", { name: "Keys" }).click();
      await page.getByRole("searchbox", { name: "Key pattern" }).fill(`${PREFIX}:bulk:*`);
      await page.getByRole("button", { name: "Scan", exact: true }).click();
      const loadMore = page.getByRole("button", { name: "Load more" });
      await loadMore.waitFor({ timeout: 30_000 });
      const firstNodes = await keyGridNodes(page);
      await loadMore.focus();
      let pages = 0;
      while ((await page.getByText(" · scan complete").count()) === 0) {
        const before = await keyGridRowCount(page);
        await page.keyboard.press("Enter");
        await until(async () => (await page.getByRole("button", { name: "Scanning…" }).count()) === 0 && (await keyGridRowCount(page)) >= before, "the next page");
        pages += 1;
        const complete = (await page.getByText(" · scan complete").count()) > 0;
        const focused = await focusedElement(page);
        expect(focused, `after page ${pages + 1}`).toEqual({ tag: complete ? "h2" : "button", name: complete ? "Keys" : "Load more", visible: true, ringed: true });
        if (pages === 1 || complete) await screenshot(page, `redis-keys-4000-focus-${complete ? "complete" : "load-more"}`);
      }
      expect(pages).toBeGreaterThan(10);
      expect(await keyGridRowCount(page)).toBeGreaterThanOrEqual(BULK_KEYS);
      // The grid's elements are those of one screen of rows, as after the first page.
      expect(await keyGridNodes(page)).toBeLessThanOrEqual(firstNodes);
      const grid = page.getByRole("grid", { name: "Keys" });
      expect(await grid.getByRole("row").count()).toBeLessThan(40);
      // The keyboard still scrolls the grid: to its last row with End.
      await grid.focus();
      await page.keyboard.press("End");
      await until(async () => (await grid.locator(`[aria-rowindex="${await keyGridRowCount(page) + 1}"]`).count()) === 1, "the last row drawn");
      await screenshotBothThemes(page, "redis-keys-4000");
    } finally {
      await redisCli(redis, bulk.map((key) => `DEL ${key}`).join("\n") + "\n", BULK_DATABASE);
    }
  });

  it.skipIf(redis === undefined && !underServices)("says what the answer's size limit left out of the keys, memory and clients views", async () => {
    const own = await ownRedis();
    const clients: Socket[] = [];
    try {
      // 200 keys of 100 KiB names: a page of them passes the 8 MiB answer, and the memory sample
      // measures only its first 16 MiB of names.
      const KEYS = 200;
      await redisCli(own.server, `EVAL "for i=1,${KEYS} do redis.call('SET', 'long:' .. i .. ':' .. string.rep('x', 102400), 'v') end return 1" 0\n`, 0);
      // 90 clients named with 100 KiB each: CLIENT LIST is 9 MiB, past what the answer lists.
      for (let i = 0; i < 90; i += 1) clients.push(await namedClient(own.server, `worker-${i}-${"n".repeat(100 * 1024)}`));

      await saveRedis(host, "cut-redis", own.server, own.server.password, "0");
      const page = await browser.open(host);
      const tabs = await openConnection(page, "Redis", "cut-redis");
      await card(page, "Hit ratio").waitFor({ timeout: 30_000 });

      await tabs.getByRole("button", { name: "Keys" }).click();
      const keysLeftOut = page.locator(".warning-line", { hasText: "Some keys of a page were left out: the page passed the answer's size limit." });
      await keysLeftOut.waitFor({ timeout: 30_000 });
      const loaded = await keyGridRowCount(page);
      expect(loaded).toBeGreaterThan(0);
      expect(loaded).toBeLessThan(KEYS);
      // Whether the scan has more depends on where SCAN's page ended; the text says so only when "Load more" is offered.
      const more = (await page.getByRole("button", { name: "Load more" }).count()) > 0;
      expect(await keysLeftOut.textContent()).toBe(
        `Some keys of a page were left out: the page passed the answer's size limit.${more ? ' "Load more" goes on after them and does not load them.' : ""}`,
      );
      await screenshotAtWindowSizes(page, "redis-keys-left-out");

      await tabs.getByRole("button", { name: "Memory" }).click();
      await page
        .getByText(new RegExp(`^[\\d,]+ of ${KEYS} keys sampled, estimates scaled to the whole database with SCAN and MEMORY USAGE · long key names passed the answer's size limit, so some keys were left out of the sample or its lists`))
        .waitFor({ timeout: 30_000 });
      await screenshotAtWindowSizes(page, "redis-memory-left-out");

      await tabs.getByRole("button", { name: "Clients" }).click();
      const clientsLeftOut = page.locator(".warning-line", { hasText: "CLIENT LIST passed the answer's size limit: " });
      await clientsLeftOut.waitFor({ timeout: 30_000 });
      const listed = Number((/: ([\d,]+) clients are listed/.exec((await clientsLeftOut.textContent()) ?? "")?.[1] ?? "").replaceAll(",", ""));
      expect(listed).toBeGreaterThan(0);
      expect(listed).toBeLessThan(clients.length);
      expect(await page.locator(".footnote").textContent()).toMatch(new RegExp(`^${listed} of ${listed} clients from CLIENT LIST`));
      await screenshotAtWindowSizes(page, "redis-clients-left-out");
    } finally {
      for (const socket of clients) socket.destroy();
      await own.stop();
    }
  });

  it.skipIf(redis === undefined && !underServices)("shows every command in the slow log with threshold 0", async () => {
    if (redis === undefined) throw new Error("the Redis test server is not in services.env");
    const original = (await redisCli(redis, "CONFIG GET slowlog-log-slower-than\n")).split("\n")[1]?.trim();
    expect(original).toMatch(/^-?\d+$/);
    await redisCli(redis, "CONFIG SET slowlog-log-slower-than 0\n");
    try {
      await saveRedis(host, "slow-redis", redis, redis.password, String(DATABASE));
      const page = await browser.open(host);
      const tabs = await openConnection(page, "Redis", "slow-redis");
      await card(page, "Hit ratio").waitFor({ timeout: 30_000 });
      await tabs.getByRole("button", { name: "Slow log" }).click();
      await page.getByRole("heading", { name: "When slow commands ran" }).waitFor({ timeout: 30_000 });
      expect(await card(page, "Threshold").locator(".kpi-sub").textContent()).toBe("slower commands are logged");
      // Any command is logged now; the shared server's other clients may push ours out, so run it again until one shows.
      const marker = `${PREFIX}:slow-marker`;
      await until(
        async () => {
          if ((await page.locator("tbody tr", { hasText: marker }).count()) > 0) return true;
          await redisCli(redis, `SET ${marker} 1\n`);
          await page.getByRole("button", { name: "Refresh", exact: true }).click();
          await page.waitForTimeout(300);
          return (await page.locator("tbody tr", { hasText: marker }).count()) > 0;
        },
        "the marker command in the slow log",
        30_000,
      );
      const row = page.locator("tbody tr", { hasText: marker }).first();
      await row.click();
      await page.locator(".row-detail").getByText(/^Entry \d+ · arguments as logged; the server shortens long ones$/).first().waitFor();
      await page.getByRole("heading", { name: "Time by command" }).waitFor();
      expect(await page.getByText(/^No slow commands logged/).count()).toBe(0);
      await screenshotBothThemes(page, "redis-slowlog");
    } finally {
      await redisCli(redis, `CONFIG SET slowlog-log-slower-than ${original ?? "10000"}\n`);
    }
  });

  it("shows search indexes and vector sets of the fake server", async () => {
    const fake: Fake = await startFake("testing/resp/tavolk-fake-resp");
    try {
      await saveRedis(host, "vectors-redis", { host: "127.0.0.1", port: fake.port }, null, null);
      const page = await browser.open(host);
      const tabs = await openConnection(page, "Redis", "vectors-redis");
      await card(page, "Hit ratio").waitFor({ timeout: 30_000 });
      // A limit of 1 GiB: the memory gauge replaces the keys gauge.
      await page.getByText("256 MB of 1.0 GB", { exact: true }).waitFor();
      await screenshotBothThemes(page, "redis-fake-overview");

      await tabs.getByRole("button", { name: "Vectors" }).click();
      await page.getByRole("heading", { name: "Search indexes" }).waitFor({ timeout: 30_000 });
      expect(await card(page, "Vector indexes").locator(".big-value").textContent()).toContain("2");
      expect(await card(page, "Vector indexes").locator(".kpi-sub").textContent()).toBe("2 vector fields · 3 search indexes");
      expect(await card(page, "Indexed documents").locator(".kpi-sub").textContent()).toBe("50 keys failed to index");
      expect(await card(page, "Vector sets").locator(".kpi-sub").textContent()).toBe("165,000 elements");

      const docs = page.locator("tr", { hasText: "idx:docs" }).first();
      expect(await docs.textContent()).toContain("HASH · doc:");
      expect(await docs.textContent()).toContain("Cosine");
      expect(await docs.textContent()).toContain("M 16 · ef_construction 200 · ef_runtime 10");
      const products = page.locator("tr.blocker", { hasText: "idx:products" });
      expect(await products.textContent()).toContain("Euclidean (L2)");
      expect(await products.textContent()).toContain("block_size 1024");
      expect(await products.textContent()).toContain("50 failed");
      expect(await products.textContent()).toContain("indexing 62%");
      const logs = page.locator("tr", { hasText: "idx:logs" }).first();
      expect(await logs.textContent()).toContain("no vector fields");
      // FT.INFO lists the empty prefix for an index made without PREFIX.
      expect(await logs.textContent()).toContain("HASH · all keys");

      await page.getByRole("heading", { name: "Vector sets" }).waitFor();
      expect(await page.locator("tr", { hasText: "emb:faces" }).textContent()).toContain("int8");
      expect(await page.locator("tr", { hasText: "emb:songs" }).textContent()).toContain("binary");

      await products.click();
      const detail = page.locator(".detail-row");
      await detail.getByText("Could not add vector with blob size 1536").waitFor();
      await detail.getByText("key product:9041").waitFor();
      await screenshotBothThemes(page, "redis-vectors");
    } finally {
      await fake.stop();
    }
  });
});
