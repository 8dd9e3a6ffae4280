// The Qdrant screens against the test host and the fake Qdrant server of
// testing/qdrant, serving a standalone server with two collections: articles
// (205 points, scrolled 100 a page) and products (named and sparse vectors).

import { readFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFake, type Fake } from "./fakes";
import { TestBrowser, TestHost, testHostMissing } from "./harness";
import { figure, openConnection, saveConnection } from "./screens";
import { recordArguments, screenshotBothThemes } from "./services";

const FIXTURES = resolve(import.meta.dirname, "../../testing/qdrant/fixtures");


/** The first cell of every body row, in order. */
const firstCells = (page: Page) => page.locator("tbody tr td:first-child").allTextContents();

describe.skipIf(testHostMissing)("Qdrant screens against the fake server", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let fake: Fake;
  let page: Page;
  let tabs: Locator;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    fake = await startFake("testing/qdrant/tavolk-fake-qdrant", [FIXTURES]);
    host = await TestHost.start();
    await saveConnection(host, { name: "vectors-qd", engine: "qdrant", port: fake.port }, "e2e-api-key");
    page = await browser.open(host);
    tabs = await openConnection(page, "Qdrant", "vectors-qd");
  });
  afterEach(async () => {
    await host.stop();
    await fake.stop();
  });

  it("shows the overview, the collections, the vectors, the payload indexes and the cluster", async () => {
    expect(await tabs.getByRole("button").allTextContents()).toEqual([
      "Overview",
      "Collections",
      "Vectors",
      "Payload indexes",
      "Points",
      "Cluster",
      "Query console",
    ]);
    await page.getByRole("group", { name: "Points", exact: true }).waitFor({ timeout: 30_000 });
    expect(await figure(page, "Collections")).toBe("Collections2visible to this API key");
    expect(await figure(page, "Points")).toBe("Points1,405metadata for 2 inspected collections");
    expect(await figure(page, "Indexed vectors")).toBe("Indexed vectors2,400vectors included in an index");
    const status = page.getByRole("region", { name: "Collection status" });
    await status.getByRole("gridcell", { name: "articles" }).waitFor();
    expect(await status.locator("tbody tr").count()).toBe(2);
    await screenshotBothThemes(page, "qdrant-overview");

    await tabs.getByRole("button", { name: "Collections" }).click();
    await page.getByRole("heading", { name: "Collections" }).waitFor({ timeout: 30_000 });
    // Listed sorted by name, as the pickers list them.
    expect(await firstCells(page)).toEqual(["articles", "products"]);
    await screenshotBothThemes(page, "qdrant-collections");

    await tabs.getByRole("button", { name: "Vectors" }).click();
    await page.getByRole("heading", { name: "Vector configuration" }).waitFor({ timeout: 30_000 });
    expect(await page.getByRole("combobox", { name: "Collection" }).inputValue()).toBe("articles");
    expect(await firstCells(page)).toEqual(["(default)"]);
    await page.getByText("Collection HNSW and quantization settings").click();
    await page.getByText(/"ef_construct": 100/).waitFor();
    await screenshotBothThemes(page, "qdrant-vectors");
    await page.getByRole("combobox", { name: "Collection" }).selectOption("products");
    await page.getByRole("gridcell", { name: "keywords" }).waitFor({ timeout: 30_000 });
    expect(await firstCells(page)).toEqual(["image", "text", "keywords"]);
    await screenshotBothThemes(page, "qdrant-vectors-products");

    await tabs.getByRole("button", { name: "Payload indexes" }).click();
    await page.getByRole("heading", { name: "Payload indexes" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "published" }).waitFor();
    expect(await firstCells(page)).toEqual(["topic", "published"]);
    await page.getByRole("combobox", { name: "Collection" }).selectOption("products");
    await page.getByRole("gridcell", { name: "price" }).waitFor({ timeout: 30_000 });
    expect(await firstCells(page)).toEqual(["category", "price"]);
    await screenshotBothThemes(page, "qdrant-indexes");

    await tabs.getByRole("button", { name: "Cluster" }).click();
    await page.getByRole("heading", { name: "Cluster status" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "disabled" }).waitFor();
    await screenshotBothThemes(page, "qdrant-cluster");
  });

  it("pages points by cursor: Next, Next, Previous returns to the second page", async () => {
    const loads = recordArguments(page, "load_view");
    await tabs.getByRole("button", { name: "Points" }).click();
    await page.getByRole("heading", { name: "Points" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "1", exact: true }).waitFor({ timeout: 30_000 });
    const next = page.getByRole("button", { name: "Next page" });
    const previous = page.getByRole("button", { name: "Previous page" });
    const position = page.locator(".pager-position");
    expect(await position.textContent()).toBe("Page 1");
    expect(await previous.isDisabled()).toBe(true);
    let ids = await firstCells(page);
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([100, "1", "100"]);
    await screenshotBothThemes(page, "qdrant-points");

    await next.click();
    await page.getByRole("gridcell", { name: "101", exact: true }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 2");
    await next.click();
    await page.getByRole("gridcell", { name: "205", exact: true }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 3");
    expect(await firstCells(page)).toEqual(["201", "202", "203", "204", "205"]);
    expect(await next.isDisabled()).toBe(true);
    await screenshotBothThemes(page, "qdrant-points-last");

    await previous.click();
    await page.getByRole("gridcell", { name: "200", exact: true }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 2");
    ids = await firstCells(page);
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([100, "101", "200"]);
    expect(loads.filter((each) => each["view"] === "points").map((each) => each["params"])).toEqual([
      { collection: "articles" },
      { collection: "articles", cursor: "101" },
      { collection: "articles", cursor: "201" },
      { collection: "articles", cursor: "101" },
    ]);

    // Another collection starts again from its first page.
    await page.getByRole("combobox", { name: "Collection" }).selectOption("products");
    await page.getByRole("gridcell", { name: "5c56c793-69f3-4fbf-87e6-c4bf54c28c26" }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 1");
    expect(await next.isDisabled()).toBe(true);
    // Payload text stays text.
    expect(await page.locator("b", { hasText: "bold" }).count()).toBe(0);
    await screenshotBothThemes(page, "qdrant-points-products");

    // The displayed page exports as it is shown.
    await page.getByRole("button", { name: "CSV" }).click();
    const link = page.getByRole("button", { name: "Saved in Downloads/Tavolk" });
    await link.waitFor();
    const path = (await link.getAttribute("title")) ?? "";
    expect(dirname(path)).toBe(join(host.downloadsDir, "Tavolk"));
    const csv = await readFile(path, "utf8");
    expect(csv.split("\r\n").filter((line) => line !== "")).toHaveLength(4);
    expect(csv).toContain('"5c56c793-69f3-4fbf-87e6-c4bf54c28c26"');
  });

  it("runs a query in the query console and shows the scored points", async () => {
    await tabs.getByRole("button", { name: "Query console" }).click();
    const editor = page.getByRole("textbox", { name: "Qdrant JSON command" });
    await editor.waitFor({ timeout: 30_000 });
    await editor.fill('{"collection": "products", "operation": "query", "using": "text", "query": "5c56c793-69f3-4fbf-87e6-c4bf54c28c26", "limit": 2}');
    await editor.press("Control+Enter");
    const panel = page.getByRole("region", { name: "Statement 1" });
    await panel.getByRole("gridcell", { name: "0.7718" }).waitFor({ timeout: 30_000 });
    expect(await panel.getByRole("grid").getAttribute("aria-rowcount")).toBe("3");
    expect(await page.locator("b", { hasText: "bold" }).count()).toBe(0);
    await screenshotBothThemes(page, "qdrant-console");
    const sent = (await (await fetch(`http://127.0.0.1:${fake.port}/__requests`)).json()) as { method: string; path: string; body: string }[];
    const query = sent.filter((each) => each.path === "/collections/products/points/query").at(-1);
    expect(JSON.parse(query?.body ?? "{}")).toMatchObject({ using: "text", limit: 2, with_payload: true });
  });

  it("keeps a connection scoped to one collection on it", async () => {
    await saveConnection(host, { name: "products-qd", engine: "qdrant", port: fake.port, database: "products" }, "e2e-api-key");
    // The page reads the saved connections when it loads.
    page = await browser.open(host);
    await page.getByRole("button", { name: /^Qdrant products-qd/ }).click();
    await page.getByRole("heading", { name: "products-qd" }).waitFor({ timeout: 30_000 });
    const scopedTabs = page.getByRole("navigation", { name: "Qdrant views" });
    await page.getByRole("group", { name: "Collections", exact: true }).waitFor({ timeout: 30_000 });
    expect(await figure(page, "Collections")).toBe("Collections1connection scoped to one collection");
    expect(await figure(page, "Points")).toBe("Points1,200metadata for 1 inspected collections");

    await scopedTabs.getByRole("button", { name: "Collections" }).click();
    await page.getByText("This connection is scoped to one collection.").waitFor({ timeout: 30_000 });
    expect(await firstCells(page)).toEqual(["products"]);
    await screenshotBothThemes(page, "qdrant-collections-scoped");

    await scopedTabs.getByRole("button", { name: "Points" }).click();
    await page.getByRole("gridcell", { name: "5c56c793-69f3-4fbf-87e6-c4bf54c28c26" }).waitFor({ timeout: 30_000 });
    const picker = page.getByRole("combobox", { name: "Collection" });
    expect(await picker.locator("option").allTextContents()).toEqual(["products"]);
  });
});
