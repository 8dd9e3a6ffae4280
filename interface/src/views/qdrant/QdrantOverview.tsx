import { RoundTripPanel } from "../../charts/RoundTripPanel";
import { GenericTableView } from "../../connection/GenericTableView";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod } from "../../connection/viewScreen";
import { WarningLines } from "../InsightPanels";
import type { TableScreenProps } from "../TableReportScreen";
import { overviewFigures, readOverview } from "./qdrantModel";

/** Collections, points and indexed vectors of the inspected collections, and the round trip. */
export function QdrantOverview({ client, connectionId }: TableScreenProps) {
  const load = useViewLoader(client, connectionId, "overview", {}, useViewPeriod(30));
  const plainPeriod = useViewPeriod();
  return (
    <ViewFrame load={load} header={{ title: "Qdrant overview" }}>
      {(value) => {
        const overview = readOverview(value);
        const figures = overviewFigures(overview);
        return (
          <>
            <KpiRow>
              <KpiCard label="Collections" value={figures.collections} sub={figures.collectionsSub} />
              <KpiCard label="Points" value={figures.points} sub={figures.pointsSub} />
              <KpiCard label="Indexed vectors" value={figures.indexedVectors} sub="vectors included in an index" />
              <KpiCard label="Round trip" value={figures.roundTrip} unit="ms" sub="REST request to this endpoint" />
            </KpiRow>
            <RoundTripPanel client={client} connectionId={connectionId} periodMilliseconds={plainPeriod} />
            <Panel title="Collection status">
              <GenericTableView
                label="Collection status"
                report={overview.table}
                note="Counts come from collection metadata and can lag behind updates. Indexed vectors can differ from points, especially with named or sparse vectors."
                client={client}
              />
            </Panel>
            {overview.catalog_partial && (
              <p className="note">
                Totals cover only the inspected collections. Overview inspects up to 20; use the collection picker for other visible collections.
              </p>
            )}
            <WarningLines warnings={overview.warnings} />
            <FactsRow
              facts={[
                { label: "Scope", value: figures.scopeFact },
                { label: "Access", value: "Read-only" },
              ]}
            />
          </>
        );
      }}
    </ViewFrame>
  );
}
