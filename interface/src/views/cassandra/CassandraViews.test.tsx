import { act, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackendClient, type CommandAnswers } from "../../testing/fakeClient";
import { renderView } from "../../testing/renderView";
import { CassandraOverview } from "./CassandraOverview";
import { CassandraView } from "./CassandraView";

const CASSANDRA_OVERVIEW = {
  node: { key: "local", cluster_name: "Test Cluster", data_center: "datacenter1", rack: "rack1", cql_version: "3.4.7", release_version: "5.0.2" },
  keyspace: "shop",
  keyspaces: 200,
  tables: 12,
  catalog_partial: true,
  topology_entries: 3,
  topology_partial: false,
  latency_ms: 2.375,
  warnings: ["Peers are listed from system.peers; system.peers_v2 is not readable."],
  insights: [],
};

const CASSANDRA_TOPOLOGY = {
  columns: ["address", "host_id", "data_center", "rack", "release_version", "schema_version"],
  rows: [
    ["127.0.0.1", "4f1c…", "datacenter1", "rack1", "5.0.2", "e84b…"],
    ["127.0.0.2", null, "datacenter1", "<rack>", "5.0.2", null],
  ],
  row_count: 2,
  truncated: false,
  warnings: ["A peer row without an address was left out."],
};

function renderScreen(element: (client: ReturnType<typeof fakeBackendClient>["client"]) => React.ReactElement, answers: CommandAnswers) {
  const { client, call } = fakeBackendClient(answers);
  renderView(element(client));
  return { views: () => call.mock.calls.filter(([name]) => name === "load_view").map(([, args]) => args["view"]) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the Cassandra overview", () => {
  it("is titled by the cluster and shows cards, the capped-catalogue note, warnings and facts", async () => {
    renderScreen((client) => <CassandraOverview client={client} connectionId="c" onChooseView={vi.fn()} />, {
      load_view: () => Promise.resolve(CASSANDRA_OVERVIEW),
      load_series: () => new Promise(() => undefined),
    });
    expect(await screen.findByRole("heading", { name: "Test Cluster" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "Round trip" }).textContent).toBe("Round trip2.4msCQL request to the connected node");
    expect(screen.getByRole("group", { name: "Keyspaces" }).textContent).toBe("Keyspaces200visible in the cluster catalog");
    expect(screen.getByRole("group", { name: "Tables" }).textContent).toBe("Tables12shop");
    expect(screen.getByRole("group", { name: "Topology entries" }).textContent).toBe("Topology entries3reported metadata, not a health check");
    expect(screen.getByText("Catalog counts are capped at 200 entries.")).toBeTruthy();
    expect(screen.getByText(/system\.peers_v2 is not readable/).className).toBe("warning-line");
    expect(screen.getByText("datacenter1")).toBeTruthy();
    expect(screen.getByText("3.4.7")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Connection round trip" })).toBeTruthy();
  });

  it("is titled Cassandra for a node without a cluster name", async () => {
    renderScreen((client) => <CassandraOverview client={client} connectionId="c" onChooseView={vi.fn()} />, {
      load_view: () => Promise.resolve({ ...CASSANDRA_OVERVIEW, node: {} }),
      load_series: () => new Promise(() => undefined),
    });
    expect(await screen.findByRole("heading", { name: "Cassandra" })).toBeTruthy();
  });
});

describe("the Cassandra table views", () => {
  it("show the report with its title, note and warnings, and reload every 30 seconds", async () => {
    vi.useFakeTimers();
    const { views } = renderScreen((client) => <CassandraView client={client} connectionId="c" onChooseView={vi.fn()} view="topology" />, {
      load_view: () => Promise.resolve(CASSANDRA_TOPOLOGY),
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_000);
    });
    expect(screen.getByRole("heading", { name: "Reported topology" })).toBeTruthy();
    expect(screen.getByText("<rack>")).toBeTruthy();
    expect(screen.getAllByText("NULL")).toHaveLength(2);
    expect(screen.getByText(/^Topology is reported by the connected node/)).toBeTruthy();
    expect(screen.getByText("A peer row without an address was left out.").className).toBe("warning-line");
    expect(views()).toEqual(["topology"]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(views()).toEqual(["topology", "topology"]);
  });
});
