import { BarList } from "../../charts/BarList";
import { SegmentedBars } from "../../charts/SegmentedBars";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { formatBytes, formatNumber, formatPercent } from "../../format/format";
import { deletedWarning, linksWarning, readIndex, type VectorCollection } from "./vectorModel";
import { MEMORY_LEGEND, memorySegments } from "./VectorOverview";

function CollectionGraph({ collection }: { collection: VectorCollection }) {
  const nodes = collection.live + collection.deleted;
  return (
    <Panel
      title={collection.name}
      note={`${collection.dim} dimensions · ${collection.metric} · ${collection.quantization} · HNSW m ${collection.m}, ef_construction ${collection.ef_construction}, ef_search ${collection.ef_search}`}
    >
      <KpiRow>
        <KpiCard label="Live vectors" value={formatNumber(collection.live)} sub={`${formatNumber(nodes)} nodes in the graph`} />
        <KpiCard
          label="Links per node"
          value={collection.avg_degree.toFixed(1)}
          unit={` / ${2 * collection.m}`}
          tone={linksWarning(collection) ? "warning" : undefined}
          sub="on layer 0, the most m allows"
        />
        <KpiCard
          label="Unreachable"
          value={formatNumber(collection.unreachable)}
          tone={collection.unreachable > 0 ? "critical" : undefined}
          sub={collection.unreachable > 0 ? "search never returns these" : "every vector can be found"}
        />
        <KpiCard
          label="Deleted"
          value={formatNumber(collection.deleted)}
          tone={deletedWarning(collection.deleted, nodes) ? "warning" : undefined}
          sub={collection.deleted > 0 && nodes > 0 ? `${formatPercent(collection.deleted / nodes)} of nodes · compact() removes them` : "none"}
        />
      </KpiRow>
      <div className="panel-pair">
        {/* Groups, not regions: every collection has these two. */}
        <div role="group" aria-label="Nodes per layer">
          <h3>Nodes per layer</h3>
          <BarList
            format={(value) => formatNumber(value)}
            items={collection.nodes_per_layer.map((count, layer) => ({ key: String(layer), label: `Layer ${layer}`, value: count, accent: layer === 0 }))}
          />
        </div>
        <div role="group" aria-label="Memory">
          <h3>Memory</h3>
          <SegmentedBars
            format={(value) => formatBytes(value)}
            legend={MEMORY_LEGEND}
            items={[{ key: "memory", label: "In memory", segments: memorySegments(collection) }]}
          />
        </div>
      </div>
      <p className="footnote">Each layer holds a sample of the one below; searches start at the top and descend. Layer 0 holds every node.</p>
    </Panel>
  );
}

/** The HNSW graph of each collection: links per node, unreachable nodes and layers. */
export function VectorIndex({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const load = useViewLoader(client, connectionId, "index", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Index" }}>
      {(report) => (
        <>
          {readIndex(report).map((collection) => (
            <CollectionGraph key={collection.name} collection={collection} />
          ))}
        </>
      )}
    </ViewFrame>
  );
}
