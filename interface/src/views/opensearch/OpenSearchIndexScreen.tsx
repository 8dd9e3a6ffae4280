import { useId, useState } from "react";
import { useViewLoader } from "../../connection/useViewLoader";
import type { ExportClient } from "../../console/ExportTools";
import { TableReportContent, type TableScreenProps } from "../TableReportScreen";
import {
  indexInUse,
  nextFrom,
  pageLine,
  previousFrom,
  readDocumentsPage,
  readIndexList,
  viewText,
} from "./opensearchModel";

interface IndexReportProps {
  client: TableScreenProps["client"] & ExportClient;
  connectionId: string;
  view: string;
  index: string;
}

/** One index's report, paged by `from` for documents; never reloaded by a timer. */
function IndexReport({ client, connectionId, view, index }: IndexReportProps) {
  const [from, setFrom] = useState(0);
  const load = useViewLoader(client, connectionId, view, { index, from }, null);
  const text = viewText(view);
  return (
    <TableReportContent
      load={load}
      title={`${text.title} · ${index}`}
      note={text.note}
      client={client}
      after={(report) => {
        if (view !== "documents") return null;
        const page = readDocumentsPage(report);
        return (
          <nav className="pager" aria-label="Pages of documents">
            <button
              type="button"
              className="small"
              disabled={load.loading || from === 0}
              onClick={() => {
                setFrom(previousFrom(from));
              }}
            >
              Previous page
            </button>
            <span className="pager-position">{pageLine(from, page)}</span>
            <button
              type="button"
              className="small"
              disabled={load.loading || !page.has_more}
              onClick={() => {
                setFrom(nextFrom(from));
              }}
            >
              Next page
            </button>
          </nav>
        );
      }}
    />
  );
}

/**
 * Mappings, documents and shards of one index: an index field with the listed
 * names as suggestions, fixed to the connection's scope when it has one.
 */
export function OpenSearchIndexScreen({
  client,
  connectionId,
  view,
  scope,
}: TableScreenProps & { view: string; scope: string | null }) {
  const listing = useViewLoader(client, connectionId, "indices", {}, null);
  const list = readIndexList(listing.report);
  const [typed, setTyped] = useState("");
  const [opened, setOpened] = useState<string | null>(null);
  const suggestions = useId();
  const index = indexInUse(scope, opened, list.names);
  return (
    <div className="view index-screen">
      <form
        className="picker-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (typed.trim() !== "") setOpened(typed.trim());
        }}
      >
        <label>
          {"Index "}
          <input
            type="text"
            aria-label="Index"
            list={suggestions}
            value={typed}
            placeholder={index ?? "merchant-events"}
            readOnly={scope !== null}
            spellCheck={false}
            onChange={(event) => {
              setTyped(event.target.value);
            }}
          />
        </label>
        <datalist id={suggestions}>
          {list.names.map((name) => (
            <option key={name} value={name} />
          ))}
        </datalist>
        <button type="submit" className="small" disabled={typed.trim() === ""}>
          Open index
        </button>
      </form>
      {listing.error !== undefined && (
        <p className="warning-line">{`Index listing is unavailable. Enter an index your account can read. ${listing.error}`}</p>
      )}
      {list.truncated && (
        <p className="note">The picker shows the first 200 indices. Enter a specific index to inspect another.</p>
      )}
      {index === null ? (
        <p className="note">Enter an index to inspect it.</p>
      ) : (
        <IndexReport key={`${view}\n${index}`} client={client} connectionId={connectionId} view={view} index={index} />
      )}
    </div>
  );
}
