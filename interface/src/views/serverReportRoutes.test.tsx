import { screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { CommandArgs } from "../backend/bridge";
import type { EngineKind } from "../backend/types";
import { ViewRouter } from "../connection/ViewRouter";
import { fakeBackendClient } from "../testing/fakeClient";
import { connection } from "../testing/renderFrame";
import { renderView } from "../testing/renderView";

const TABLE = { columns: ["name"], rows: [["x"]], row_count: 1, truncated: false };

describe("the view router for SQL Server, Cassandra, OpenSearch and Qdrant", () => {
  it.each<[EngineKind, string, string]>([
    ["sqlserver", "overview", "SQL Server overview"],
    ["sqlserver", "access", "Access & limits"],
    ["sqlserver", "columns", "Columns"],
    ["cassandra", "overview", "Cassandra"],
    ["cassandra", "compactions", "Compaction history"],
    ["opensearch", "overview", "OpenSearch overview"],
    ["opensearch", "access", "Access & limits"],
    ["opensearch", "nodes", "Nodes"],
    ["opensearch", "documents", "Documents · events"],
    ["qdrant", "overview", "Qdrant overview"],
    ["qdrant", "cluster", "Cluster status"],
    ["qdrant", "collections", "Collections"],
    ["qdrant", "points", "Points"],
  ])("routes %s %s to the screen headed %s", async (engine, view, heading) => {
    const { client, call } = fakeBackendClient({
      load_view: ({ view: asked }: CommandArgs) =>
        Promise.resolve(asked === "collections" ? { collections: [{ name: "docs" }], truncated: false, scoped: false } : TABLE),
      load_series: () => new Promise(() => undefined),
    });
    renderView(
      <ViewRouter
        config={connection("c", { engine, database: "events" })}
        session={{ connection_id: "c", server: { engine, flavor: engine, version: "1" }, views: [], read_only: true }}
        view={view}
        client={client}
        onChooseView={vi.fn()}
      />,
    );
    expect(await screen.findByRole("heading", { name: heading })).toBeTruthy();
    // A screen may draw its heading before its effect asks for the report.
    await waitFor(() => {
      expect(call.mock.calls.some(([name, args]) => name === "load_view" && args["view"] === view)).toBe(true);
    });
  });
});

describe("the view router for an engine it does not know", () => {
  it("shows an error line naming the server and asks the back end for nothing", async () => {
    const { client, call } = fakeBackendClient({});
    // A session of a newer back end, whose engine this interface has no screens for.
    const engine = "graphstore" as EngineKind;
    renderView(
      <ViewRouter
        config={connection("c")}
        session={{ connection_id: "c", server: { engine, flavor: "GraphStore", version: "2" }, views: [], read_only: true }}
        view="overview"
        client={client}
        onChooseView={vi.fn()}
      />,
    );
    expect((await screen.findByRole("alert")).textContent).toBe("This version has no screens for GraphStore.");
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    expect(call).not.toHaveBeenCalled();
  });
});
