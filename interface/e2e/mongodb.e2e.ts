// The MongoDB screens against the test host and the fake MongoDB server of
// testing/mongodb in its "views" scenario: database "shop" with 120 orders,
// 24 customers, a time-series collection and a view.

import { readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFake, type Fake } from "./fakes";
import { TestBrowser, TestHost, testHostMissing } from "./harness";
import { card, expectNoError, openConnection, row, saveConnection, tabLabels } from "./screens";
import { recordArguments, screenshotBothThemes, until } from "./services";

/** The right edges of the document blocks that pass the right edge of the view tabs (long summaries are cut, not overflowing). */
function overflowingDocuments(page: Page): Promise<number[]> {
  return page.evaluate(() => {
    const edge = document.querySelector(".view-tabs")?.getBoundingClientRect().right ?? 0;
    return [...document.querySelectorAll(".document")].map((block) => block.getBoundingClientRect().right).filter((right) => right > edge + 0.5);
  });
}

/** The heading of the document list: "Documents 1–50", "Index definitions", ... */
const listHeading = (page: Page, name: string) => page.getByRole("heading", { name, exact: true });

describe.skipIf(testHostMissing)("the MongoDB screens against the fake server", () => {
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
    server = await startFake("testing/mongodb/tavolk-fake-mongodb", ["views"]);
    host = await TestHost.start();
    await saveConnection(host, { name: "shop-docs", engine: "mongodb", port: server.port, username: "tavolk", database: "shop" }, "peer-secret");
  });
  afterEach(async () => {
    await host.stop();
    await server.stop();
  });

  it("shows the overview, the collections, index definitions and current operations", async () => {
    const page = await browser.open(host);
    const tabs = await openConnection(page, "MongoDB", "shop-docs");
    expect(await tabLabels(tabs)).toEqual(["Overview", "Collections", "Documents", "Indexes", "Operations", "Console"]);

    await card(page, "Documents").getByText("144").waitFor({ timeout: 30_000 });
    expect(await card(page, "Documents").textContent()).toContain("4 collections");
    expect(await card(page, "Connections").textContent()).toContain("172");
    // The server's counters grow between samples, so the operation rate has a value.
    await until(async () => !(await card(page, "Operations").textContent())?.includes("—"), "an operation rate");
    const findings = page.getByRole("region", { name: /^Findings/ });
    await findings.getByText("Connections near the limit").waitFor();
    await page.getByText("1.5 GB", { exact: true }).waitFor();
    await expectNoError(page);
    await screenshotBothThemes(page, "mongodb-overview");

    await tabs.getByRole("button", { name: "Collections", exact: true }).click();
    await row(page, "customers").waitFor({ timeout: 30_000 });
    const orders = page.locator("tbody tr").filter({ has: page.getByText("orders", { exact: true }) });
    expect(await orders.locator("td").allTextContents()).toEqual(["orders", "collection", "120", "84.0 kB", "3", "72.0 kB"]);
    expect(await row(page, "events").locator("td").nth(1).textContent()).toBe("timeseries");
    expect(await row(page, "open_orders").locator("td").nth(1).textContent()).toBe("view");
    await page.getByRole("searchbox", { name: "Filter collections" }).fill("ORD");
    await until(async () => (await row(page, "customers").count()) === 0, "the filter to hide customers");
    expect(await page.locator("tbody tr").count()).toBe(2);
    await page.getByRole("searchbox", { name: "Filter collections" }).fill("");
    await expectNoError(page);
    await screenshotBothThemes(page, "mongodb-collections");

    await tabs.getByRole("button", { name: "Indexes", exact: true }).click();
    await page.getByRole("heading", { name: "Indexes", exact: true }).waitFor({ timeout: 30_000 });
    await listHeading(page, "Index definitions").waitFor({ timeout: 30_000 });
    await page.getByRole("heading", { name: "2 documents" }).waitFor({ timeout: 30_000 });
    await page.getByText('"name_1"').first().waitFor();
    await page.getByRole("combobox", { name: "Collection" }).selectOption("orders");
    await page.getByRole("heading", { name: "3 documents" }).waitFor({ timeout: 30_000 });
    await page.getByText("#2 ").and(page.getByText(/status_1_created_-1/)).waitFor();
    // Index definitions have no filter and no paging.
    expect(await page.getByRole("textbox", { name: "Document filter" }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Next" }).count()).toBe(0);
    await expectNoError(page);
    await screenshotBothThemes(page, "mongodb-indexes");

    await tabs.getByRole("button", { name: "Operations", exact: true }).click();
    await listHeading(page, "Current operations").waitFor({ timeout: 30_000 });
    await page.getByRole("heading", { name: "2 documents" }).waitFor({ timeout: 30_000 });
    await page.getByText("Operations visible to this account; no profiler is enabled.").waitFor();
    await page.getByText(/IXSCAN \{ status: 1, created: -1 \}/).waitFor();
    expect(await page.getByRole("combobox", { name: "Collection" }).count()).toBe(0);
    expect(await overflowingDocuments(page)).toEqual([]);
    await expectNoError(page);
    await screenshotBothThemes(page, "mongodb-operations");
  });

  it("pages through documents, applies a JSON filter, refuses [] and exports what it shows", async () => {
    const page = await browser.open(host);
    const tabs = await openConnection(page, "MongoDB", "shop-docs");
    const loads = recordArguments(page, "load_view");
    const documentLoads = () => loads.filter((each) => each["view"] === "documents").map((each) => each["params"]);

    await tabs.getByRole("button", { name: "Documents", exact: true }).click();
    // The first listed collection is chosen; orders is picked from the list.
    await listHeading(page, "Documents 1–24").waitFor({ timeout: 30_000 });
    await page.getByRole("combobox", { name: "Collection" }).selectOption("orders");
    await listHeading(page, "Documents 1–50").waitFor({ timeout: 30_000 });
    const next = page.getByRole("button", { name: "Next" });
    const previous = page.getByRole("button", { name: "Previous" });
    expect(await previous.isDisabled()).toBe(true);
    await page.getByRole("heading", { name: "50 documents+" }).waitFor();

    await next.click();
    await listHeading(page, "Documents 51–100").waitFor({ timeout: 30_000 });
    await page.getByText(/^#1 \{"_id":\{"\$oid":"65f1c0de0000000000000032"\},"number":\{"\$numberInt":"10050"\},/).waitFor();
    await next.click();
    await listHeading(page, "Documents 101–120").waitFor({ timeout: 30_000 });
    await until(async () => !(await previous.isDisabled()), "the last page to finish loading");
    expect(await next.isDisabled()).toBe(true);
    await page.getByRole("heading", { name: "20 documents", exact: true }).waitFor();
    await previous.click();
    await listHeading(page, "Documents 51–100").waitFor({ timeout: 30_000 });
    expect(await overflowingDocuments(page)).toEqual([]);
    await screenshotBothThemes(page, "mongodb-documents");

    const filterBox = page.getByRole("textbox", { name: "Document filter" });
    await filterBox.fill('{"status": "open"}');
    await page.getByRole("button", { name: "Apply filter" }).click();
    await listHeading(page, "Documents 1–24").waitFor({ timeout: 30_000 });
    const shown = (await page.locator(".document pre").allTextContents()).map((text) => JSON.parse(text) as { status: string });
    expect(shown).toHaveLength(24);
    expect(shown.every((document) => document.status === "open")).toBe(true);
    expect(await next.isDisabled()).toBe(true);
    await screenshotBothThemes(page, "mongodb-documents-filtered");

    // An array is refused with the screen's message, and the applied filter stays.
    const sentBefore = documentLoads().length;
    await filterBox.fill("[]");
    await page.getByRole("button", { name: "Apply filter" }).click();
    expect(await page.getByRole("alert").textContent()).toBe("Use a JSON filter object");
    await listHeading(page, "Documents 1–24").waitFor();
    await screenshotBothThemes(page, "mongodb-documents-refused");
    // Text that does not parse is refused with the parser's message.
    await filterBox.fill('{"status": ');
    await page.getByRole("button", { name: "Apply filter" }).click();
    await until(async () => (await page.getByRole("alert").textContent()) !== "Use a JSON filter object", "the parser's message");
    expect(await page.getByRole("alert").textContent()).toMatch(/JSON/);
    expect(documentLoads()).toHaveLength(sentBefore);
    expect(documentLoads()).toEqual([
      { collection: "customers", filter: {}, skip: 0 },
      { collection: "orders", filter: {}, skip: 0 },
      { collection: "orders", filter: {}, skip: 50 },
      { collection: "orders", filter: {}, skip: 100 },
      { collection: "orders", filter: {}, skip: 50 },
      { collection: "orders", filter: { status: "open" }, skip: 0 },
    ]);

    // The document list's JSON export saves the documents shown.
    await page.locator(".document-list").getByRole("button", { name: "JSON" }).click();
    const link = page.getByRole("button", { name: "Saved in Downloads/Tavolk" });
    await link.waitFor({ timeout: 30_000 });
    const path = (await link.getAttribute("title")) ?? "";
    expect(dirname(path)).toBe(join(host.downloadsDir, "Tavolk"));
    const saved = JSON.parse(await readFile(path, "utf8")) as { status: string; number: unknown }[];
    expect(saved).toHaveLength(24);
    expect(saved.every((document) => document.status === "open")).toBe(true);
    expect(saved[0]?.number).toEqual({ $numberInt: "10000" });
  });
});
