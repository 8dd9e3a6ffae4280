import { describe, expect, it } from "vitest";
import { overviewFigures, readOverview, tableViewText } from "./cassandraModel";

describe("the Cassandra overview figures", () => {
  it.each([
    [
      "a node with its catalogue",
      { node: { cluster_name: "orders", data_center: "dc1", rack: "rack1", cql_version: "3.4.6" }, latency_ms: 1.25, keyspaces: 9, tables: 1234, keyspace: "shop", topology_entries: 3, topology_partial: false, catalog_partial: false },
      { title: "orders", roundTrip: "1.3", keyspaces: "9", tables: "1,234", tablesSub: "shop", topology: "3", dataCenter: "dc1", rack: "rack1", cql: "3.4.6" },
    ],
    [
      "a node without a cluster name or keyspace",
      { node: {}, latency_ms: null, keyspaces: null, tables: null, keyspace: null, topology_entries: 201, topology_partial: true, catalog_partial: true },
      { title: "Cassandra", roundTrip: "—", keyspaces: "—", tables: "—", tablesSub: "all visible keyspaces", topology: "201+", dataCenter: "—", rack: "—", cql: "—" },
    ],
    ["a blank cluster name", { node: { cluster_name: "  " } }, { title: "Cassandra", topology: "—" }],
  ])("%s", (_, report, expected) => {
    expect(overviewFigures(readOverview(report))).toMatchObject(expected);
  });

  it("puts no + on the catalogue counts when only the catalogue is partial", () => {
    const figures = overviewFigures(readOverview({ keyspaces: 200, tables: 200, catalog_partial: true, topology_entries: 4, topology_partial: false }));
    expect([figures.keyspaces, figures.tables, figures.topology]).toEqual(["200", "200", "4"]);
  });
});

describe("the Cassandra table views", () => {
  it.each([
    ["topology", "Reported topology"],
    ["keyspaces", "Keyspaces"],
    ["tables", "Tables"],
    ["columns", "Columns"],
    ["indexes", "Secondary indexes"],
    ["estimates", "Partition estimates"],
    ["compactions", "Compaction history"],
  ])("%s is titled %s and has a note", (view, title) => {
    expect(tableViewText(view).title).toBe(title);
    expect(tableViewText(view).note).toBeTruthy();
  });

  it("titles an unknown view by its id, without a note", () => {
    expect(tableViewText("hints")).toEqual({ title: "hints" });
  });
});
