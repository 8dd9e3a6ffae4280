import { useState } from "react";
import { ScrollingText } from "../../components/ScrollingText";
import { useViewLoader } from "../../connection/useViewLoader";
import { ErrorBox, LoadingLine } from "../../connection/ViewParts";
import { useViewPeriod } from "../../connection/viewScreen";
import { WarningLines } from "../InsightPanels";
import { TableReportContent, type TableScreenProps } from "../TableReportScreen";
import {
  FIRST_PAGE,
  chosenCollection,
  collectionParams,
  collectionSettingsText,
  nextPageOffset,
  popCursor,
  pushCursor,
  readCollections,
  viewText,
  type CursorStack,
} from "./qdrantModel";

type CollectionReportProps = Pick<TableScreenProps, "client" | "connectionId"> & { view: string; collection: string };

/** One collection's report; points are paged by a stack of server cursors. */
function CollectionReport({ client, connectionId, view, collection }: CollectionReportProps) {
  const [stack, setStack] = useState<CursorStack>(FIRST_PAGE);
  const load = useViewLoader(client, connectionId, view, collectionParams(collection, stack), useViewPeriod(30));
  const text = viewText(view);
  return (
    <TableReportContent
      load={load}
      title={text.title}
      note={text.note}
      client={client}
      tableKey={String(stack.length)}
      before={(report) =>
        view === "vectors" ? (
          <details className="collection-settings">
            <summary>Collection HNSW and quantization settings</summary>
            <ScrollingText label="Collection HNSW and quantization settings">{collectionSettingsText(report)}</ScrollingText>
          </details>
        ) : null
      }
      after={(report) => {
        if (view !== "points") return null;
        const next = nextPageOffset(report);
        return (
          <nav className="pager" aria-label="Pages of points">
            <button
              type="button"
              className="small"
              disabled={load.loading || stack.length <= 1}
              onClick={() => {
                setStack(popCursor(stack));
              }}
            >
              Previous page
            </button>
            <span className="pager-position">{`Page ${stack.length}`}</span>
            <button
              type="button"
              className="small"
              disabled={load.loading || next === null}
              onClick={() => {
                setStack(pushCursor(stack, next));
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

/** Vectors, payload indexes and points of the collection chosen in the picker. */
export function QdrantCollectionScreen({ client, connectionId, view }: TableScreenProps & { view: string }) {
  const listing = useViewLoader(client, connectionId, "collections", {}, useViewPeriod(30));
  const [chosen, setChosen] = useState<string | null>(null);
  if (listing.report === undefined) {
    return listing.error !== undefined ? <ErrorBox message={listing.error} onRetry={listing.reload} /> : <LoadingLine />;
  }
  const list = readCollections(listing.report);
  const collection = chosenCollection(chosen, list.names);
  return (
    <div className="view collection-screen">
      {listing.error !== undefined && <ErrorBox message={listing.error} onRetry={listing.reload} />}
      <div className="picker-form">
        <label>
          {"Collection "}
          <select
            aria-label="Collection"
            value={collection ?? ""}
            onChange={(event) => {
              setChosen(event.target.value);
            }}
          >
            {list.names.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
      </div>
      {list.truncated && <p className="note">First 200 collections. Set a collection in connection settings to inspect another.</p>}
      <WarningLines warnings={list.warnings} />
      {collection === null ? (
        <p className="note">No collections are visible to this API key.</p>
      ) : (
        <CollectionReport key={`${view}\n${collection}`} client={client} connectionId={connectionId} view={view} collection={collection} />
      )}
    </div>
  );
}
