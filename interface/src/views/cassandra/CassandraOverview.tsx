import { RoundTripPanel } from "../../charts/RoundTripPanel";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { WarningLines } from "../InsightPanels";
import { overviewFigures, readOverview } from "./cassandraModel";

/** The connected node: round trip, catalogue counts and reported topology. */
export function CassandraOverview({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod();
  const load = useViewLoader(client, connectionId, "overview", {}, period);
  const overview = readOverview(load.report);
  return (
    <ViewFrame load={load} header={{ title: overviewFigures(overview).title }}>
      {() => {
        const figures = overviewFigures(overview);
        return (
          <>
            <KpiRow>
              <KpiCard label="Round trip" value={figures.roundTrip} unit="ms" sub="CQL request to the connected node" />
              <KpiCard label="Keyspaces" value={figures.keyspaces} sub="visible in the cluster catalog" />
              <KpiCard label="Tables" value={figures.tables} sub={figures.tablesSub} />
              <KpiCard label="Topology entries" value={figures.topology} sub="reported metadata, not a health check" />
            </KpiRow>
            <RoundTripPanel client={client} connectionId={connectionId} periodMilliseconds={period} />
            {overview.catalog_partial && <p className="note">Catalog counts are capped at 200 entries.</p>}
            <WarningLines warnings={overview.warnings} />
            <FactsRow
              facts={[
                { label: "Datacenter", value: figures.dataCenter },
                { label: "Rack", value: figures.rack },
                { label: "CQL", value: figures.cql },
                { label: "Access", value: "Read-only" },
              ]}
            />
            <p className="note">
              Diagnostics describe the connected node. CPU, JVM memory and request rates require JMX and are not collected.
            </p>
          </>
        );
      }}
    </ViewFrame>
  );
}
