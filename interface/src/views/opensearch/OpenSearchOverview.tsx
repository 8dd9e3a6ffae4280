import { RoundTripPanel } from "../../charts/RoundTripPanel";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { InsightPanels, WarningLines } from "../InsightPanels";
import { overviewFigures, readOverview } from "./opensearchModel";

/** Cluster health, visible indices, the round trip and findings. */
export function OpenSearchOverview({ client, connectionId }: ViewScreenProps) {
  const load = useViewLoader(client, connectionId, "overview", {}, useViewPeriod(30));
  const plainPeriod = useViewPeriod();
  return (
    <ViewFrame load={load} header={{ title: "OpenSearch overview" }}>
      {(value) => {
        const overview = readOverview(value);
        const figures = overviewFigures(overview);
        return (
          <>
            <KpiRow>
              <KpiCard label="Cluster health" value={figures.health} sub={figures.healthSub} />
              <KpiCard label="Nodes" value={figures.nodes} sub="reported by this cluster" />
              <KpiCard label="Visible indices" value={figures.indices} sub={figures.indicesSub} />
              <KpiCard label="Unassigned shards" value={figures.unassigned} sub="primary and replica shards" />
            </KpiRow>
            <RoundTripPanel client={client} connectionId={connectionId} periodMilliseconds={plainPeriod} />
            <InsightPanels insights={overview.insights} />
            <WarningLines warnings={overview.warnings} />
            <FactsRow
              facts={[
                { label: "Requests", value: "Read-only" },
                { label: "Account permissions", value: "See Access & limits" },
                { label: "Index scope", value: figures.scopeFact },
              ]}
            />
          </>
        );
      }}
    </ViewFrame>
  );
}
