// The ClickHouse view screen's titles, notes and footnote.

interface ViewText {
  title: string;
  note: string;
}

const VIEWS: Readonly<Record<string, ViewText>> = {
  queries: {
    title: "Running queries",
    note: "Only queries visible to this account are shown. Monitoring queries are excluded from this list.",
  },
  tables: {
    title: "Tables",
    note: "Rows and sizes come from server metadata; some engines do not expose totals. Sorting and partition keys describe how each table is stored.",
  },
  indexes: { title: "Data skipping indexes", note: "These are data skipping indexes. Primary and sorting keys are shown in Tables." },
  parts: { title: "Active parts by partition", note: "Active MergeTree parts, grouped by table and partition. Sizes are in bytes." },
  merges: { title: "Merges", note: "Current merges. Progress is a fraction from 0 to 1; durations are in seconds." },
  mutations: { title: "Mutations", note: "Recent mutation status reported by this server. Commands are displayed for inspection only." },
  replicas: {
    title: "Replicas",
    note: "Replication status for tables on this node. An empty list is normal on a server without replicated tables.",
  },
};

/** The title and note of a view; an unknown view is titled by its id, without a note. */
export function viewText(view: string): ViewText {
  return Object.hasOwn(VIEWS, view) ? (VIEWS[view] ?? { title: view, note: "" }) : { title: view, note: "" };
}

/** Queries and merges change by the second; the rest by the half minute. */
export function viewFloor(view: string): number {
  return view === "queries" || view === "merges" ? 5 : 30;
}

export function clickhouseFootnote(view: string, truncated: boolean): string {
  const limit = view === "queries" ? 100 : 200;
  const note = viewText(view).note;
  const text = `${note === "" ? "" : `${note} `}Diagnostic lists show at most ${limit} records.`;
  return truncated ? `${text} The result was truncated.` : text;
}
