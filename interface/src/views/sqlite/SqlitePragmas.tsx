import { useEffect, useRef, useState } from "react";
import { errorMessage } from "../../backend/errors";
import { useViewLoader } from "../../connection/useViewLoader";
import { ErrorBox, Panel, ViewFrame } from "../../connection/ViewParts";
import { useViewPeriod, type ViewClient, type ViewScreenProps } from "../../connection/viewScreen";
import { quickCheckOutcome, readPragmas, type Pragma } from "./sqliteModel";

type CheckState = { kind: "idle" } | { kind: "running" } | { kind: "done"; text: string } | { kind: "failed"; message: string };

function QuickCheck({ client, connectionId }: { client: ViewClient; connectionId: string }) {
  const [state, setState] = useState<CheckState>({ kind: "idle" });
  // The check runs once per click; an answer after the screen closed is dropped.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = () => {
    setState({ kind: "running" });
    client.loadView(connectionId, "pragmas", { check: true }).then(
      (report) => {
        if (mounted.current) setState({ kind: "done", text: quickCheckOutcome(readPragmas(report).check ?? []) });
      },
      (failure: unknown) => {
        if (mounted.current) setState({ kind: "failed", message: errorMessage(failure) });
      },
    );
  };

  return (
    <Panel title="Integrity" className="integrity">
      <p className="note">
        PRAGMA quick_check reads every page and checks the structure of the file. It only reads, but takes a while on
        large files.
      </p>
      <div>
        <button type="button" disabled={state.kind === "running"} onClick={run}>
          {state.kind === "running" ? "Checking…" : "Run quick check"}
        </button>
      </div>
      {state.kind === "done" && (
        <p className="check-outcome" role="status">
          {state.text}
        </p>
      )}
      {state.kind === "failed" && <ErrorBox message={state.message} />}
      <p className="note">
        Settings such as synchronous, foreign_keys and busy_timeout belong to each connection, not to the file: your
        application sets its own.
      </p>
    </Panel>
  );
}

function StoredPragmas({ pragmas }: { pragmas: readonly Pragma[] }) {
  return (
    <Panel title="Stored in the file" note="the same for every connection">
      <dl className="settings-list">
        {pragmas.map((pragma) => (
          <div key={pragma.name}>
            <dt className="mono">
              {pragma.name} <strong>{pragma.value}</strong>
            </dt>
            <dd className="note">{pragma.description}</dd>
          </div>
        ))}
      </dl>
    </Panel>
  );
}

/** The pragmas stored in the file and an on-demand quick check. */
export function SqlitePragmas({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(30);
  const load = useViewLoader(client, connectionId, "pragmas", {}, period);
  return (
    <ViewFrame load={load} header={{ title: "Pragmas" }}>
      {(report) => (
        <div className="panel-pair">
          <StoredPragmas pragmas={readPragmas(report).pragmas} />
          <QuickCheck client={client} connectionId={connectionId} />
        </div>
      )}
    </ViewFrame>
  );
}
