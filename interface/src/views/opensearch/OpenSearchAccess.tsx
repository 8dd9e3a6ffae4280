import { ScrollingText } from "../../components/ScrollingText";
import { useViewLoader } from "../../connection/useViewLoader";
import { ErrorBox, LoadingLine, Panel, ViewHeader } from "../../connection/ViewParts";
import type { ViewScreenProps } from "../../connection/viewScreen";
import { objectOf, textsOf } from "../../connection/reportFields";

const BOUNDED_READS = [
  "Up to 1,000 documents per search and 8 MiB per response. Search timeout: 5 seconds; server cancellation interval: 8 seconds; client deadline: 10 seconds. Each shard stops after 10,000 matches. These limits reduce work; they do not reserve cluster capacity.",
  "Only explicit searches run. Scripts, aggregations, inference, search pipelines and write operations are unavailable in this adapter. Stop waiting closes the client request; server cancellation is not instantaneous.",
  "For production, use a dedicated read-only account and an appropriate replica or separate analytics/search cluster where supported. Test connectors on an isolated database with synthetic data first.",
];

/** The account's visible privileges, and the limits every search runs under. Reloads only on request. */
export function OpenSearchAccess({ client, connectionId }: ViewScreenProps) {
  const { report, error, loading, updatedAt, reload } = useViewLoader(client, connectionId, "access", {}, null);
  const access = objectOf(report);
  const notes = textsOf(access, "notes");
  const roles = textsOf(access, "roles");
  const evidence = textsOf(access, "evidence");
  return (
    <div className="view">
      <ViewHeader title="Access & limits" updatedAt={updatedAt} loading={loading} onRefresh={reload} />
      {error !== undefined && <ErrorBox message={error} onRetry={reload} />}
      {report === undefined && error === undefined && <LoadingLine />}
      {report !== undefined && (
        <Panel
          title={
            access["write_access"] === "detected"
              ? "Write or administrative privileges detected"
              : "Account write privileges are unverified"
          }
          className={access["write_access"] === "detected" ? "insight-panel warning" : "insight-panel"}
        >
          {notes.map((note, index) => (
            <p key={index} className="note">
              {note}
            </p>
          ))}
          {roles.length > 0 && <p className="note">{`Roles: ${roles.join(", ")}`}</p>}
          {evidence.length > 0 && (
            <details className="permission-evidence">
              <summary>Permission evidence</summary>
              <ScrollingText label="Permission evidence">{evidence.join("\n")}</ScrollingText>
            </details>
          )}
        </Panel>
      )}
      <Panel title="Bounded reads">
        {BOUNDED_READS.map((note) => (
          <p key={note} className="note">
            {note}
          </p>
        ))}
      </Panel>
    </div>
  );
}
