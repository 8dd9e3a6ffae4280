import { useState } from "react";
import { useViewLoader } from "../../connection/useViewLoader";
import { DataTable } from "../../connection/DataTable";
import { FilterBox, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatBytes, formatNumber } from "../../format/format";
import { filterCollections, readCollections } from "./mongodbModel";

const COLUMNS = ["Collection", "Kind", "Documents", "Storage", "Indexes", "Index size"];

/** The collections of the database with their storage statistics. */
export function MongoCollections({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(30);
  const load = useViewLoader(client, connectionId, "collections", { names_only: false }, period);
  const [filter, setFilter] = useState("");
  return (
    <ViewFrame load={load} header={{ title: "Collections", tools: <FilterBox value={filter} onChange={setFilter} placeholder="Filter collections" /> }}>
      {(value) => {
        const report = readCollections(value);
        const shown = filterCollections(report.collections, filter);
        return (
          <>
            <DataTable
              columns={COLUMNS}
              rows={shown}
              label="Collections"
              rowKey={(collection) => collection.name}
              empty={report.collections.length === 0 ? "No collections visible to this account." : "No matching records."}
              cells={(collection) => (
                <>
                  <td>
                    <strong className="mono">{collection.name}</strong>
                    {collection.warning !== null && <div className="cell-sub warning-text">{collection.warning}</div>}
                  </td>
                  <td>{collection.kind}</td>
                  <td className="number">{formatNumber(collection.documents)}</td>
                  <td className="number">{formatBytes(collection.storage_bytes)}</td>
                  <td className="number">{collection.indexes === null ? MISSING : formatNumber(collection.indexes)}</td>
                  <td className="number">{formatBytes(collection.index_bytes)}</td>
                </>
              )}
            />
            {report.truncated && <p className="footnote">Showing the first 200 collections.</p>}
          </>
        );
      }}
    </ViewFrame>
  );
}
