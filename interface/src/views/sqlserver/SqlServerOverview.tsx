import { RoundTripPanel } from "../../charts/RoundTripPanel";
import { FactsRow, KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { InsightPanels, WarningLines } from "../InsightPanels";
import { overviewFigures, readOverview } from "./sqlserverModel";

/** The connected database: its state, visible catalogue, mode, round trip and findings. */
export function SqlServerOverview({ client, connectionId }: ViewScreenProps) {
  const load = useViewLoader(client, connectionId, "overview", {}, useViewPeriod(30));
  const plainPeriod = useViewPeriod();
  return (
    <ViewFrame load={load} header={{ title: "SQL Server overview" }}>
      {(value) => {
        const overview = readOverview(value);
        const figures = overviewFigures(overview);
        return (
          <>
            <KpiRow>
              <KpiCard label="Database" value={figures.database} sub={figures.state} />
              <KpiCard label="Visible tables" value={figures.tables} sub="metadata visible to this login" />
              <KpiCard label="Visible indexes" value={figures.indexes} sub="user tables" />
              <KpiCard label="Database mode" value={figures.mode} sub="independent of Tavolk Safe Mode" />
            </KpiRow>
            <RoundTripPanel client={client} connectionId={connectionId} periodMilliseconds={plainPeriod} />
            <InsightPanels insights={overview.insights} evidence />
            <WarningLines warnings={overview.warnings} />
            <FactsRow
              facts={[
                { label: "Edition", value: figures.edition },
                { label: "Database user", value: figures.login },
                { label: "Queries", value: "Read-only" },
                { label: "Compatibility", value: figures.compatibility },
              ]}
            />
          </>
        );
      }}
    </ViewFrame>
  );
}
