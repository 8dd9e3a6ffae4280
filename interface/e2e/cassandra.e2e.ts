// The Cassandra screens against the test host and the fake Cassandra node of
// testing/cassandra (one node of a three-node cluster, keyspace "shop").

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFake, type Fake } from "./fakes";
import { TestBrowser, TestHost, testHostMissing } from "./harness";
import { type ViewStop, card, expectNoError, openConnection, row, saveConnection, tabLabels, walkViews } from "./screens";
import { screenshotBothThemes } from "./services";

describe.skipIf(testHostMissing)("the Cassandra screens against the fake node", () => {
  let browser: TestBrowser;
  let host: TestHost;
  let node: Fake;

  beforeAll(async () => {
    browser = await TestBrowser.launch();
  });
  afterAll(async () => {
    await browser.close();
  });
  beforeEach(async () => {
    node = await startFake("testing/cassandra/tavolk-fake-cql");
    host = await TestHost.start();
  });
  afterEach(async () => {
    await host.stop();
    await node.stop();
  });

  it("shows the overview and every table view with its title, note and the node's rows", async () => {
    await saveConnection(host, { name: "orders-cql", engine: "cassandra", port: node.port, database: "shop" });
    const page = await browser.open(host);
    const tabs = await openConnection(page, "Cassandra", "orders-cql", "Apache Cassandra");
    expect(await tabLabels(tabs)).toEqual([
      "Overview",
      "Topology",
      "Keyspaces",
      "Tables",
      "Columns",
      "Indexes",
      "Estimates",
      "Compactions",
      "CQL console",
    ]);

    await page.getByRole("heading", { name: "Orders Cluster" }).waitFor({ timeout: 30_000 });
    expect(await card(page, "Keyspaces").textContent()).toBe("Keyspaces7visible in the cluster catalog");
    expect(await card(page, "Tables").textContent()).toBe("Tables3shop");
    expect(await card(page, "Topology entries").textContent()).toBe("Topology entries3reported metadata, not a health check");
    await page.getByText("eu-west", { exact: true }).waitFor();
    await page.getByRole("heading", { name: "Connection round trip" }).waitFor();
    await expectNoError(page);
    await screenshotBothThemes(page, "cassandra-overview");

    // Each view: its tab, its title, a row only that view lists, and a note of its own.
    const views: ViewStop[] = [
      ["Topology", "Reported topology", "9b7e5d31-2c48-4f0a-8e6b-3a1d7c9f2e04", /^Topology is reported by the connected node/],
      ["Keyspaces", "Keyspaces", "NetworkTopologyStrategy", /^Replication settings from system_schema/],
      ["Tables", "Tables", "orders_by_customer", /^Tables in the configured keyspace/],
      ["Columns", "Columns", "placed_at", /^Partition keys, clustering columns and CQL types/],
      ["Indexes", "Secondary indexes", "customers_email_idx", /^Secondary index definitions/],
      ["Estimates", "Partition estimates", "-3074457345618258603", /^Local size estimates can lag/],
      ["Compactions", "Compaction history", "5d0a1f40-bc11-11ef-8f2c-6b5e0d3a9c01", /^Recent compactions on this node/],
    ];
    await walkViews(page, tabs, "cassandra", views);

    // The configured keyspace narrows the catalogue views; the keyspace list stays whole.
    await tabs.getByRole("button", { name: "Tables", exact: true }).click();
    await row(page, "orders_by_customer").waitFor();
    expect(await row(page, "daily_totals").count()).toBe(0);
    await tabs.getByRole("button", { name: "Keyspaces", exact: true }).click();
    await row(page, "analytics").waitFor();
  });
});
