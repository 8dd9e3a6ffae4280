// The OpenSearch screens against the test host and the fake OpenSearch server
// of testing/opensearch, serving a one-node cluster with the security plugin
// and two readable indices: logs-2024 (53 documents, 50 a page) and orders.

import { readFile } from "node:fs/promises";
import { resolve } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFake, type Fake } from "./fakes";
import { TestBrowser, TestHost, testHostMissing } from "./harness";
import { figure, openConnection, saveConnection } from "./screens";
import { recordArguments, screenshotBothThemes } from "./services";

const FIXTURES = resolve(import.meta.dirname, "../../testing/opensearch/fixtures");


/** The cells of one column of the table, in order. */
const column = (page: Page, index: number) => page.locator(`tbody tr td:nth-child(${index})`).allTextContents();

describe.skipIf(testHostMissing)("OpenSearch screens against the fake server", () => {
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
    fake = await startFake("testing/opensearch/tavolk-fake-opensearch", [FIXTURES]);
    host = await TestHost.start();
    await saveConnection(host, { name: "logs-os", engine: "opensearch", port: fake.port, username: "reader" }, "e2e-reader-password");
    page = await browser.open(host);
    tabs = await openConnection(page, "OpenSearch", "logs-os");
  });
  afterEach(async () => {
    await host.stop();
    await fake.stop();
  });

  it("shows the overview, the indices, the nodes and the access screen", async () => {
    expect(await tabs.getByRole("button").allTextContents()).toEqual([
      "Overview",
      "Indices",
      "Mappings",
      "Documents",
      "Shards",
      "Nodes",
      "Access & limits",
      "Search console",
    ]);
    await page.getByRole("group", { name: "Cluster health", exact: true }).waitFor({ timeout: 30_000 });
    expect(await figure(page, "Cluster health")).toBe("Cluster healthyellowopensearch-cluster");
    expect(await figure(page, "Nodes")).toBe("Nodes1reported by this cluster");
    // The security plugin's own index is left out.
    expect(await figure(page, "Visible indices")).toBe("Visible indices2open, non-system indices");
    expect(await figure(page, "Unassigned shards")).toBe("Unassigned shards2primary and replica shards");
    await page.getByRole("region", { name: "Some replica shards are unassigned" }).waitFor();
    await screenshotBothThemes(page, "opensearch-overview");

    await tabs.getByRole("button", { name: "Indices" }).click();
    await page.getByRole("heading", { name: "Indices" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "orders" }).waitFor();
    expect(await column(page, 1)).toEqual(["logs-2024", "orders"]);
    await screenshotBothThemes(page, "opensearch-indices");

    await tabs.getByRole("button", { name: "Nodes" }).click();
    await page.getByRole("heading", { name: "Nodes" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "opensearch-node1" }).waitFor();
    await screenshotBothThemes(page, "opensearch-nodes");

    await tabs.getByRole("button", { name: "Access & limits" }).click();
    const found = page.getByRole("region", { name: "Write or administrative privileges detected" });
    await found.waitFor({ timeout: 30_000 });
    expect(await found.textContent()).toContain("Roles: own_index, all_access");
    await found.getByText("Permission evidence").click();
    expect((await found.locator("pre").textContent())?.split("\n")).toEqual([
      "own_index: indices_all on [\"${user_name}\"]",
      "all_access: *",
      "all_access: * on [\"*\"]",
    ]);
    expect(await page.getByRole("region", { name: "Bounded reads" }).locator("p").count()).toBe(3);
    await screenshotBothThemes(page, "opensearch-access");
  });

  it("switches index in the mappings and shards screens", async () => {
    await tabs.getByRole("button", { name: "Mappings" }).click();
    await page.getByRole("heading", { name: "Mappings · logs-2024" }).waitFor({ timeout: 30_000 });
    const field = page.getByRole("combobox", { name: "Index" });
    expect(await field.getAttribute("placeholder")).toBe("logs-2024");
    expect(await column(page, 2)).toEqual(["level", "message", "message.raw", "service", "service.name", "timestamp"]);
    await screenshotBothThemes(page, "opensearch-mappings");

    await field.fill("orders");
    await page.getByRole("button", { name: "Open index" }).click();
    await page.getByRole("heading", { name: "Mappings · orders" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "knn_vector", exact: true }).waitFor();
    expect(await column(page, 2)).toEqual(["customer", "placed", "total", "embedding"]);
    await screenshotBothThemes(page, "opensearch-mappings-orders");

    await tabs.getByRole("button", { name: "Shards" }).click();
    await page.getByRole("heading", { name: "Shards · logs-2024" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "UNASSIGNED" }).waitFor();
    expect(await column(page, 4)).toEqual(["STARTED", "UNASSIGNED"]);
    await screenshotBothThemes(page, "opensearch-shards");
    await page.getByRole("combobox", { name: "Index" }).fill("orders");
    await page.getByRole("button", { name: "Open index" }).click();
    await page.getByRole("heading", { name: "Shards · orders" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "11872" }).waitFor();
    expect(await column(page, 4)).toEqual(["STARTED"]);
  });

  it("pages the documents by 50 and starts another index from its first page", async () => {
    const loads = recordArguments(page, "load_view");
    await tabs.getByRole("button", { name: "Documents" }).click();
    await page.getByRole("heading", { name: "Documents · logs-2024" }).waitFor({ timeout: 30_000 });
    const position = page.locator(".pager-position");
    const next = page.getByRole("button", { name: "Next page" });
    const previous = page.getByRole("button", { name: "Previous page" });
    await page.getByRole("gridcell", { name: "log-000" }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 1 · 53 matching documents");
    expect(await previous.isDisabled()).toBe(true);
    let ids = await column(page, 2);
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([50, "log-000", "log-049"]);
    await screenshotBothThemes(page, "opensearch-documents");

    await next.click();
    await page.getByRole("gridcell", { name: "log-052" }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 2 · 53 matching documents");
    expect(await column(page, 2)).toEqual(["log-050", "log-051", "log-052"]);
    expect(await next.isDisabled()).toBe(true);
    await screenshotBothThemes(page, "opensearch-documents-last");

    await previous.click();
    await page.getByRole("gridcell", { name: "log-049" }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 1 · 53 matching documents");
    ids = await column(page, 2);
    expect([ids.length, ids[0]]).toEqual([50, "log-000"]);

    await page.getByRole("combobox", { name: "Index" }).fill("orders");
    await page.getByRole("button", { name: "Open index" }).click();
    await page.getByRole("heading", { name: "Documents · orders" }).waitFor({ timeout: 30_000 });
    await page.getByRole("gridcell", { name: "order-3" }).waitFor({ timeout: 30_000 });
    expect(await position.textContent()).toBe("Page 1 · 3 matching documents");
    // Document text stays text.
    expect(await page.locator("b", { hasText: "bold" }).count()).toBe(0);
    await screenshotBothThemes(page, "opensearch-documents-orders");
    expect(loads.filter((each) => each["view"] === "documents").map((each) => each["params"])).toEqual([
      { index: "logs-2024", from: 0 },
      { index: "logs-2024", from: 50 },
      { index: "logs-2024", from: 0 },
      { index: "orders", from: 0 },
    ]);

    // The page shown exports as JSON: its columns and its rows.
    await page.getByRole("button", { name: "JSON" }).click();
    const link = page.getByRole("button", { name: "Saved in Downloads/Tavolk" });
    await link.waitFor();
    const exported = JSON.parse(await readFile((await link.getAttribute("title")) ?? "", "utf8")) as { columns: string[]; rows: (string | null)[][] };
    expect(exported.columns).toEqual(["index", "id", "score", "document"]);
    expect(exported.rows.map((row) => row[1])).toEqual(["order-1", "order-2", "order-3"]);
  });

  it("runs a search in the search console and shows its hits", async () => {
    await tabs.getByRole("button", { name: "Search console" }).click();
    const editor = page.getByRole("textbox", { name: "OpenSearch JSON query" });
    await editor.waitFor({ timeout: 30_000 });
    await editor.fill('{"index": "orders", "query": {"match_all": {}}, "size": 20}');
    await editor.press("Control+Enter");
    const panel = page.getByRole("region", { name: "Statement 1" });
    await panel.getByRole("gridcell", { name: "order-3" }).waitFor({ timeout: 30_000 });
    expect(await panel.getByRole("grid").getAttribute("aria-rowcount")).toBe("4");
    // Document text stays text.
    expect(await page.locator("b", { hasText: "bold" }).count()).toBe(0);
    await screenshotBothThemes(page, "opensearch-console");
    const sent = (await (await fetch(`http://127.0.0.1:${fake.port}/__requests`)).json()) as { method: string; path: string; body: string }[];
    const search = sent.filter((each) => each.method === "POST" && each.path === "/orders/_search").at(-1);
    expect(JSON.parse(search?.body ?? "{}")).toMatchObject({ query: { match_all: {} }, size: 20, from: 0 });
  });

  it("keeps a connection scoped to one index on it", async () => {
    await saveConnection(host, { name: "orders-os", engine: "opensearch", port: fake.port, username: "reader", database: "orders" }, "e2e-reader-password");
    // The page reads the saved connections when it loads.
    page = await browser.open(host);
    await page.getByRole("button", { name: /^OpenSearch orders-os/ }).click();
    const scopedTabs = page.getByRole("navigation", { name: "OpenSearch views" });
    await page.getByRole("heading", { name: "orders-os" }).waitFor({ timeout: 30_000 });
    await page.getByRole("group", { name: "Visible indices", exact: true }).waitFor({ timeout: 30_000 });
    expect(await figure(page, "Visible indices")).toBe("Visible indices1orders");
    await screenshotBothThemes(page, "opensearch-overview-scoped");

    await scopedTabs.getByRole("button", { name: "Documents" }).click();
    await page.getByRole("heading", { name: "Documents · orders" }).waitFor({ timeout: 30_000 });
    const field = page.getByRole("combobox", { name: "Index" });
    expect(await field.getAttribute("readonly")).not.toBeNull();
    expect(await field.getAttribute("placeholder")).toBe("orders");
    await page.getByRole("gridcell", { name: "order-1" }).waitFor({ timeout: 30_000 });
    await screenshotBothThemes(page, "opensearch-documents-scoped");
  });
});
