import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { Panel, ViewFrame } from "../../connection/ViewParts";
import type { ViewScreenProps } from "../../connection/viewScreen";
import { accessFigures, readAccess } from "./sqlserverModel";

/** What the login can visibly do, and the limits every request runs under. Reloads only on request. */
export function SqlServerAccess({ client, connectionId }: ViewScreenProps) {
  const load = useViewLoader(client, connectionId, "access", {}, null);
  return (
    <ViewFrame load={load} header={{ title: "Access & limits" }}>
      {(value) => {
        const access = readAccess(value);
        const figures = accessFigures(access);
        return (
          <>
            <KpiRow>
              <KpiCard label="Write/admin grants" value={figures.grants} sub="database grants remain the authority" />
              <KpiCard label="Monitoring" value={figures.monitoring} sub="reconnect after grants change" />
              <KpiCard label="Result limit" value={figures.resultLimit} sub="8 MiB of JSON; 128 columns" />
              <KpiCard label="Request deadline" value={figures.deadline} sub={figures.deadlineSub} />
            </KpiRow>
            {access.evidence.length > 0 && (
              <Panel title="Visible write or administrative privileges">
                <ul className="evidence-list">
                  {access.evidence.map((entry, index) => (
                    <li key={`${entry}:${index}`} className="mono">
                      {entry}
                    </li>
                  ))}
                </ul>
              </Panel>
            )}
            <Panel title="Production connections">
              {access.notes.map((note, index) => (
                <p key={index} className="note">
                  {note}
                </p>
              ))}
            </Panel>
            <Panel title="Read and cancellation limits">
              <p className="note">{access.limits_note}</p>
              <p className="note">{figures.lockLine}</p>
            </Panel>
          </>
        );
      }}
    </ViewFrame>
  );
}
