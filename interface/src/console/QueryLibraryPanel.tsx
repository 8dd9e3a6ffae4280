import { Pencil, Trash2 } from "lucide-react";
import type { QueryHistory, SavedQuery } from "../backend/types";
import { formatMilliseconds, formatNumber } from "../format/format";
import { filterHistory, filterSaved } from "./consoleLibrary";

export type LibraryList = "history" | "saved";

export interface QueryLibraryPanelProps {
  list: LibraryList;
  search: string;
  onSearch: (text: string) => void;
  history: QueryHistory[];
  saved: SavedQuery[];
  /** The engine's display name, for shared queries. */
  engineName: string;
  onPick: (input: string) => void;
  onClearHistory: () => void;
  onEdit: (query: SavedQuery) => void;
  onDelete: (query: SavedQuery) => void;
}

function historyLine(entry: QueryHistory): string {
  if (entry.started_at === 0) return "Imported history";
  const when = new Date(entry.started_at).toLocaleString();
  const outcome = entry.success ? `${formatNumber(entry.rows)} rows` : "Failed";
  return `${when} · ${formatMilliseconds(entry.duration_ms)} · ${outcome}`;
}

function HistoryList({ entries, onPick }: { entries: QueryHistory[]; onPick: (input: string) => void }) {
  return (
    <ul className="library-list">
      {entries.map((entry) => (
        <li key={entry.id}>
          <button
            type="button"
            className="library-entry"
            onClick={() => {
              onPick(entry.input);
            }}
          >
            <span className="library-input mono">{entry.input}</span>
            <span className="note">{historyLine(entry)}</span>
            {entry.error !== null && entry.error !== "" && <span className="library-error-text">{entry.error}</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}

function SavedList({
  queries,
  engineName,
  onPick,
  onEdit,
  onDelete,
}: Pick<QueryLibraryPanelProps, "engineName" | "onPick" | "onEdit" | "onDelete"> & { queries: SavedQuery[] }) {
  return (
    <ul className="library-list">
      {queries.map((query) => (
        <li key={query.id} className="library-saved">
          <button
            type="button"
            className="library-entry"
            onClick={() => {
              onPick(query.input);
            }}
          >
            <strong>{query.name}</strong>
            <span className="library-input mono">{query.input}</span>
            <span className="note">
              {query.connection_id !== null ? "This connection" : `All ${engineName} connections`}
            </span>
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={`Edit ${query.name}`}
            title={`Edit ${query.name}`}
            onClick={() => {
              onEdit(query);
            }}
          >
            <Pencil size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label={`Delete ${query.name}`}
            title={`Delete ${query.name}`}
            onClick={() => {
              onDelete(query);
            }}
          >
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </li>
      ))}
    </ul>
  );
}

/** The History or Saved list of the console, with its filter box. */
export function QueryLibraryPanel(props: QueryLibraryPanelProps) {
  const { list, search, history, saved } = props;
  const shownHistory = list === "history" ? filterHistory(history, search) : [];
  const shownSaved = list === "saved" ? filterSaved(saved, search) : [];
  const empty = list === "history" ? shownHistory.length === 0 : shownSaved.length === 0;
  const searchLabel = list === "history" ? "Search history" : "Search saved queries";
  return (
    <section className="query-library" aria-label={list === "history" ? "History" : "Saved queries"}>
      <div className="library-toolbar">
        <input
          type="search"
          aria-label={searchLabel}
          placeholder={searchLabel}
          value={search}
          onChange={(event) => {
            props.onSearch(event.target.value);
          }}
        />
        {list === "history" && history.length > 0 && (
          <button type="button" className="small" onClick={props.onClearHistory}>
            <Trash2 size={14} aria-hidden="true" /> Clear this history
          </button>
        )}
      </div>
      {empty && (
        <p className="note">{list === "history" ? "Queries you run appear here." : "Save a query to reuse it later."}</p>
      )}
      {list === "history" ? (
        <HistoryList entries={shownHistory} onPick={props.onPick} />
      ) : (
        <SavedList
          queries={shownSaved}
          engineName={props.engineName}
          onPick={props.onPick}
          onEdit={props.onEdit}
          onDelete={props.onDelete}
        />
      )}
    </section>
  );
}
