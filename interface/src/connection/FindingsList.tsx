import { ArrowRight, ChevronDown, ChevronRight } from "lucide-react";
import { useState } from "react";
import type { Insight } from "../model/dashboard";

const VIEW_TITLES: Readonly<Record<string, string>> = {
  overview: "Overview",
  sessions: "Sessions",
  locks: "Locks",
  queries: "Queries",
  tables: "Tables",
  indexes: "Indexes",
  vectors: "Vectors",
  pragmas: "Pragmas",
  memory: "Memory",
  clients: "Clients",
  slowlog: "Slow log",
  keys: "Keys",
};

/** The title of a view as links name it; any other id as it is. */
export function viewTitle(view: string): string {
  return VIEW_TITLES[view] ?? view;
}

export interface FindingsListProps {
  insights: readonly Insight[];
  onOpenView?: ((view: string) => void) | undefined;
}

/** The findings of a report, one expandable row each, at most one open. */
export function FindingsList({ insights, onOpenView }: FindingsListProps) {
  const [open, setOpen] = useState<string | null>(null);
  if (insights.length === 0) {
    return <p className="note">No findings. Tavolk checks the rules again on every refresh.</p>;
  }
  return (
    <ul className="findings-list">
      {insights.map((insight, index) => {
        // Rule and title together; the index only separates exact repeats.
        const key = `${insight.rule}\n${insight.title}\n${index}`;
        const expanded = open === key;
        return (
          <li key={key} className={`finding ${insight.severity}`}>
            <button
              type="button"
              className="finding-row"
              aria-expanded={expanded}
              onClick={() => {
                setOpen(expanded ? null : key);
              }}
            >
              <span className={`severity-dot ${insight.severity}`} />
              <span className="finding-title">{insight.title}</span>
              <span className="finding-severity">{insight.severity}</span>
              {expanded ? <ChevronDown aria-hidden="true" size={14} /> : <ChevronRight aria-hidden="true" size={14} />}
            </button>
            {expanded && (
              <div className="finding-detail">
                <p>{insight.detail}</p>
                {insight.evidence.length > 0 && (
                  <dl className="evidence">
                    {insight.evidence.map(([label, value], at) => (
                      <div key={`${label}:${at}`}>
                        <dt>{label}</dt>
                        <dd>{value}</dd>
                      </div>
                    ))}
                  </dl>
                )}
                {insight.view !== null && onOpenView !== undefined && (
                  <button
                    type="button"
                    className="link-button"
                    onClick={() => {
                      if (insight.view !== null) onOpenView(insight.view);
                    }}
                  >
                    Open {viewTitle(insight.view)} <ArrowRight aria-hidden="true" size={12} />
                  </button>
                )}
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}
