import { useState } from "react";
import { DocumentList, PAGED_MORE_HINT } from "../../console/DocumentList";
import type { ExportClient } from "../../console/ExportTools";
import type { JsonObject } from "../../connection/reportFields";
import { useViewLoader } from "../../connection/useViewLoader";
import { ErrorBox, LoadingLine, ViewHeader } from "../../connection/ViewParts";
import { useViewPeriod, type ViewClient, type ViewScreenProps } from "../../connection/viewScreen";
import {
  PAGE,
  canPageForward,
  listTitle,
  parseFilter,
  pickedCollection,
  previousSkip,
  readCollections,
  readDocumentList,
  type DocumentView,
} from "./mongodbModel";

export type DocumentClient = ViewClient & ExportClient;

export interface MongoDocumentProps extends Omit<ViewScreenProps, "client"> {
  client: DocumentClient;
}

interface ListProps {
  client: DocumentClient;
  connectionId: string;
  view: DocumentView;
  collection: string;
  filter: JsonObject;
  skip: number;
  onSkip?: (skip: number) => void;
}

/** One collection's documents, index definitions or the current operations, as a document list. */
function DocumentListView({ client, connectionId, view, collection, filter, skip, onSkip }: ListProps) {
  const period = useViewPeriod(view === "operations" ? 5 : 30);
  const load = useViewLoader(client, connectionId, view, { collection, filter, skip }, period);
  const { report, error, loading, updatedAt, reload } = load;
  const list = report === undefined ? undefined : readDocumentList(report);
  const paging =
    onSkip === undefined ? undefined : (
      <>
        <button type="button" className="small" disabled={skip === 0 || loading} onClick={() => { onSkip(previousSkip(skip)); }}>
          Previous
        </button>
        <button
          type="button"
          className="small"
          disabled={!canPageForward(skip, list?.truncated ?? false) || loading}
          onClick={() => { onSkip(skip + PAGE); }}
        >
          Next
        </button>
      </>
    );
  return (
    <div className="view">
      <ViewHeader title={listTitle(view, skip, list?.documents.length ?? 0)} tools={paging} updatedAt={updatedAt} loading={loading} onRefresh={reload} />
      {error !== undefined && <ErrorBox message={error} onRetry={reload} />}
      {list !== undefined ? (
        <DocumentList client={client} {...list} moreHint={paging === undefined ? undefined : PAGED_MORE_HINT} />
      ) : (
        error === undefined && <LoadingLine />
      )}
    </div>
  );
}

/** The current operations of the server. */
export function MongoOperations({ client, connectionId }: MongoDocumentProps) {
  return <DocumentListView client={client} connectionId={connectionId} view="operations" collection="" filter={{}} skip={0} />;
}

/** Documents under a JSON filter, or index definitions, of a collection chosen in a picker. */
export function MongoCollectionDocuments({ client, connectionId, view }: MongoDocumentProps & { view: "documents" | "indexes" }) {
  const period = useViewPeriod(30);
  const names = useViewLoader(client, connectionId, "collections", { names_only: true }, period);
  const [chosen, setChosen] = useState<string | null>(null);
  const [text, setText] = useState("{}");
  const [filter, setFilter] = useState<JsonObject>({});
  const [filterError, setFilterError] = useState<string | null>(null);
  const [skip, setSkip] = useState(0);
  const listed = readCollections(names.report).collections.map((collection) => collection.name);
  const collection = pickedCollection(listed, chosen);
  return (
    <div className="view mongo-browser">
      <h2>{view === "documents" ? "Documents" : "Indexes"}</h2>
      <div className="view-toolbar">
        <label className="picker">
          Collection
          <select
            aria-label="Collection"
            value={collection ?? ""}
            onChange={(event) => {
              setChosen(event.target.value);
              setSkip(0);
            }}
          >
            {listed.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
      </div>
      {names.error !== undefined && <ErrorBox message={names.error} onRetry={names.reload} />}
      {view === "documents" && (
        <form
          className="filter-form"
          onSubmit={(event) => {
            event.preventDefault();
            const outcome = parseFilter(text);
            if ("error" in outcome) {
              setFilterError(outcome.error);
              return;
            }
            setFilter(outcome.filter);
            setSkip(0);
            setFilterError(null);
          }}
        >
          <label>
            Filter (JSON)
            <textarea
              rows={2}
              aria-label="Document filter"
              className="mono"
              spellCheck={false}
              value={text}
              onChange={(event) => {
                setText(event.target.value);
              }}
            />
          </label>
          <button type="submit" className="small">
            Apply filter
          </button>
        </form>
      )}
      {filterError !== null && <ErrorBox message={filterError} />}
      {names.report === undefined && names.error === undefined ? (
        <LoadingLine />
      ) : collection === null ? (
        <p className="note">Choose a collection to inspect it.</p>
      ) : (
        <DocumentListView
          key={collection}
          client={client}
          connectionId={connectionId}
          view={view}
          collection={collection}
          filter={filter}
          skip={skip}
          {...(view === "documents" ? { onSkip: setSkip } : {})}
        />
      )}
    </div>
  );
}
