// The vector store screens against the test host, on a store file written by
// testing/vector's tavolk-make-vector-file: the overview, the HNSW index and
// the recall measurement, including that an answer is applied only while it
// is the newest measurement and only while the file is as it was measured.

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page, Route } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fakePath } from "./fakes";
import { TestBrowser, TestHost, testHostMissing } from "./harness";
import { recordArguments, screenshotBothThemes, until } from "./services";

const CHANGED = "The file has changed. Measure again to compare recall on the current data.";

/** Writes the fixture store; a later sequence writes a newer image of the same collections. */
function makeVectorFile(path: string, sequence: number): Promise<void> {
  const child = spawn(fakePath("testing/vector/tavolk-make-vector-file"), [path, String(sequence)], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr?.on("data", (chunk: Buffer) => (err += chunk.toString()));
  return new Promise((done, fail) => {
    child.once("error", fail);
    child.once("exit", (code) => {
      if (code === 0) done();
      else fail(new Error(`tavolk-make-vector-file exited with ${code}: ${err}`));
    });
  });
}

const card = (page: Page, label: string) => page.locator(".kpi-card", { has: page.locator(".kpi-label", { hasText: label }) });

/** The recall measurement requests among the recorded load_view calls. */
const recallCalls = (calls: Record<string, unknown>[]) => calls.filter((call) => call["view"] === "recall");

/** True for a load_view request that measures recall on that collection. */
function measures(route: Route, collection: string): boolean {
  const body = JSON.parse(route.request().postData() ?? "{}") as { view?: string; params?: { collection?: string } };
  return body.view === "recall" && body.params?.collection === collection;
}

describe.skipIf(testHostMissing)("vector store screens against the test host", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let folder: string;
  let file: string;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    folder = await mkdtemp(join(tmpdir(), "tavolk-e2e-vector-"));
    file = join(folder, "search.tvec");
    await makeVectorFile(file, 1);
    host = await TestHost.start();
    await host.invoke("save_connection", {
      config: { id: "", name: "search-index", engine: "vector", environment: "local", host: "", port: 0, read_only: true, ssh: null, path: file },
      password: null,
      sshSecret: null,
    });
  });
  afterEach(async () => {
    await host.stop();
    await rm(folder, { recursive: true, force: true });
  });

  async function openStore(page: Page) {
    await page.getByRole("button", { name: /^Tavolk Vector search-index/ }).click();
    const tabs = page.locator("nav.view-tabs");
    await tabs.waitFor({ timeout: 30_000 });
    return tabs;
  }

  it("shows the overview, the HNSW index and a recall measurement of 200 sampled vectors", async () => {
    const page = await browser.open(host);
    const calls = recordArguments(page, "load_view");
    const tabs = await openStore(page);

    await card(page, "Vectors").waitFor({ timeout: 30_000 });
    expect(await card(page, "Vectors").locator(".big-value").textContent()).toBe("1,601");
    expect(await card(page, "Vectors").locator(".kpi-sub").textContent()).toBe("in 3 collections");
    expect(await card(page, "Deleted").locator(".kpi-sub").textContent()).toBe("0.0% of the index, until compact()");
    const collections = page.locator(".panel", { has: page.getByRole("heading", { name: "Collections" }) });
    await collections.getByText("16 dims · cosine · f32").waitFor();
    await collections.getByText("8 dims · l2 · int8").waitFor();
    await page.getByRole("heading", { name: "Memory by collection" }).waitFor();
    await page.locator(".facts-row dd", { hasText: file }).waitFor();
    await screenshotBothThemes(page, "vector-overview");

    await tabs.getByRole("button", { name: "Index" }).click();
    const articles = page.locator(".panel", { has: page.getByRole("heading", { name: "articles", exact: true }) });
    await articles.waitFor({ timeout: 30_000 });
    await articles.getByText("16 dimensions · cosine · f32 · HNSW m 8, ef_construction 100, ef_search 32").waitFor();
    expect(await articles.locator(".kpi-card", { hasText: "Live vectors" }).locator(".kpi-sub").textContent()).toBe("1,200 nodes in the graph");
    expect(await articles.locator(".kpi-card", { hasText: "Links per node" }).locator(".big-value").textContent()).toBe("16.0 / 16");
    await articles.getByText("Layer 0", { exact: true }).waitFor();
    await articles.getByText("Layer 1", { exact: true }).waitFor();
    await page.getByText("Each layer holds a sample of the one below; searches start at the top and descend. Layer 0 holds every node.").first().waitFor();
    await screenshotBothThemes(page, "vector-index");

    await tabs.getByRole("button", { name: "Recall" }).click();
    const chart = page.getByRole("img", { name: "Recall by ef" });
    await chart.waitFor({ timeout: 30_000 });
    expect(recallCalls(calls)).toEqual([{ id: expect.any(String), view: "recall", params: { collection: "articles", sample: 200 } }]);
    await page.getByText("200 stored vectors as queries · top 10").waitFor();
    expect(await card(page, "Recall at ef_search").locator(".kpi-sub").textContent()).toBe("ef_search is 32: the share of true top-10 neighbors found");
    // One bar, dot and label per ef tried, ef_search's among them.
    const efLabels = await chart.locator("text").allTextContents();
    expect(efLabels).toContain("32");
    expect(await chart.locator("circle").count()).toBeGreaterThanOrEqual(4);
    await screenshotBothThemes(page, "vector-recall");

    // A collection of one live vector cannot be measured.
    const collectionChoice = page.getByRole("group", { name: "Collection" });
    await collectionChoice.getByRole("button", { name: "draft" }).click();
    await page.getByText("Recall needs at least two live vectors in this collection.").waitFor();
    expect(await page.getByRole("button", { name: "Measure again" }).isDisabled()).toBe(true);
    expect(recallCalls(calls)).toHaveLength(1);
  });

  it("withholds a recall answer measured before the file changed", async () => {
    const page = await browser.open(host);
    const calls = recordArguments(page, "load_view");
    const tabs = await openStore(page);
    await card(page, "Vectors").waitFor({ timeout: 30_000 });

    // The first measurement's answer is held until the file has been rewritten and the overview has seen it.
    let release: (() => Promise<void>) | undefined;
    await page.route("**/__invoke/load_view", async (route) => {
      if (release !== undefined || !measures(route, "articles")) return route.continue();
      const response = await route.fetch();
      release = () => route.fulfill({ response });
    });
    try {
      await tabs.getByRole("button", { name: "Recall" }).click();
      await page.getByText("Comparing approximate and exact search…").waitFor({ timeout: 30_000 });
      await until(async () => release !== undefined, "the held recall answer");

      // The file changes and the overview, reloaded by the interface-wide refresh, reports its new revision.
      await makeVectorFile(file, 2);
      const overview = page.waitForResponse(
        (answer) => answer.url().endsWith("/__invoke/load_view") && (JSON.parse(answer.request().postData() ?? "{}") as { view?: string }).view === "overview",
      );
      await page.locator("body").press("Control+r");
      await overview;
      await release?.();

      await page.getByText(CHANGED).waitFor({ timeout: 30_000 });
      expect(await page.getByRole("img", { name: "Recall by ef" }).count()).toBe(0);
      await screenshotBothThemes(page, "vector-recall-changed");

      await page.getByRole("button", { name: "Measure again" }).click();
      await page.getByRole("img", { name: "Recall by ef" }).waitFor({ timeout: 30_000 });
      expect(await page.getByText(CHANGED).count()).toBe(0);
      expect(recallCalls(calls)).toHaveLength(2);
    } finally {
      await page.unroute("**/__invoke/load_view");
    }
  });

  it("applies only the newest measurement when the collection changes while one runs", async () => {
    const page = await browser.open(host);
    const tabs = await openStore(page);
    await card(page, "Vectors").waitFor({ timeout: 30_000 });

    let release: (() => Promise<void>) | undefined;
    let released: Promise<void> | undefined;
    await page.route("**/__invoke/load_view", async (route) => {
      if (release !== undefined || !measures(route, "articles")) return route.continue();
      const response = await route.fetch();
      release = async () => {
        await route.fulfill({ response });
      };
      released = page.waitForResponse((answer) => answer.request() === route.request()).then(() => undefined);
    });
    try {
      await tabs.getByRole("button", { name: "Recall" }).click();
      await until(async () => release !== undefined, "the held recall answer for articles");

      await page.getByRole("group", { name: "Collection" }).getByRole("button", { name: "faces" }).click();
      const sub = card(page, "Recall at ef_search").locator(".kpi-sub");
      await sub.waitFor({ timeout: 30_000 });
      expect(await sub.textContent()).toBe("ef_search is 40: the share of true top-10 neighbors found");

      // The older answer arrives now and must not replace the newer one.
      await release?.();
      await released;
      // The answer is parsed and handed to the screen within a frame or two of arriving.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await page.waitForTimeout(300);
      expect(await sub.textContent()).toBe("ef_search is 40: the share of true top-10 neighbors found");
      expect(await page.getByRole("group", { name: "Collection" }).getByRole("button", { name: "faces" }).getAttribute("aria-pressed")).toBe("true");
      expect(await page.getByRole("button", { name: "Measure again" }).isEnabled()).toBe(true);
    } finally {
      await page.unroute("**/__invoke/load_view");
    }
  });
});
