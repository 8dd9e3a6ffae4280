import type { JsonValue } from "../backend/types";
import { ScrollingText } from "../components/ScrollingText";
import { formatMilliseconds } from "../format/format";
import { documentSummary, documentsHeading } from "./consoleOutput";
import { ExportTools, type ExportClient } from "./ExportTools";

export interface DocumentListProps {
  /** A MongoDB console answer or a MongoDB view report: the documents and whether there are more. */
  documents: JsonValue[];
  truncated: boolean;
  duration_ms?: number | undefined;
  scope?: string | undefined;
  /** How to reach the documents past a truncated list, said after "Results are limited."; a list with no way to them says nothing more. */
  moreHint?: string | undefined;
  client: ExportClient;
}

/** The hints of the lists that have a way past their limit: the documents view pages; the console's find takes skip. */
export const PAGED_MORE_HINT = "Use the next page, a filter or a projection to inspect more.";
export const CONSOLE_MORE_HINT = "Use skip, a filter or a projection to inspect more.";

/** MongoDB documents as collapsible Extended JSON blocks, the first one open. */
export function DocumentList({ documents, truncated, duration_ms, scope, moreHint, client }: DocumentListProps) {
  return (
    <div className="document-list">
      <div className="statement-heading">
        <h3>{documentsHeading(documents.length, truncated)}</h3>
        <ExportTools client={client} source={{ value: documents }} />
      </div>
      {typeof duration_ms === "number" && (
        <p className="note">{`${formatMilliseconds(duration_ms)} · read-only · Extended JSON preserves BSON types`}</p>
      )}
      {scope !== undefined && scope !== "" && <p className="note">{scope}</p>}
      {documents.length === 0 && <p className="note">No matching documents.</p>}
      {documents.map((document, index) => (
        <details key={index} className="document" open={index === 0}>
          <summary className="mono">{documentSummary(document, index)}</summary>
          <ScrollingText label={`Document ${index + 1}`}>{JSON.stringify(document, null, 2)}</ScrollingText>
        </details>
      ))}
      {truncated && <p className="note">{moreHint === undefined ? "Results are limited." : `Results are limited. ${moreHint}`}</p>}
    </div>
  );
}
