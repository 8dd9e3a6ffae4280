import { Panel } from "../connection/ViewParts";
import type { Insight } from "../model/dashboard";

/** Each finding as a panel of its own: title, detail and, when asked, its evidence. */
export function InsightPanels({ insights, evidence = false }: { insights: readonly Insight[]; evidence?: boolean }) {
  return (
    <>
      {insights.map((insight, index) => (
        <Panel key={`${insight.rule}:${insight.title}:${index}`} title={insight.title} className={`insight-panel ${insight.severity}`}>
          <p className="note">{insight.detail}</p>
          {evidence &&
            insight.evidence.map(([label, value], at) => (
              <p key={`${label}:${at}`} className="note">{`${label}: ${value}`}</p>
            ))}
        </Panel>
      ))}
    </>
  );
}

/** One warning line per text of a report. */
export function WarningLines({ warnings }: { warnings: readonly string[] }) {
  return (
    <>
      {warnings.map((warning, index) => (
        <p key={`${warning}:${index}`} className="warning-line">
          {warning}
        </p>
      ))}
    </>
  );
}
