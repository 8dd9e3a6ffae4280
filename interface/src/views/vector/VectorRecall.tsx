import { useEffect, useRef, useState } from "react";
import { errorMessage } from "../../backend/errors";
import { KpiCard, KpiRow } from "../../connection/Kpi";
import { useViewLoader } from "../../connection/useViewLoader";
import { ErrorBox, LoadingLine, Panel, Segmented } from "../../connection/ViewParts";
import { useViewPeriod, type ViewScreenProps } from "../../connection/viewScreen";
import { MISSING, formatMilliseconds, formatPercent } from "../../format/format";
import { RecallChart } from "./RecallChart";
import {
  RECALL_SAMPLE,
  canMeasure,
  defaultCollection,
  isCurrent,
  readOverview,
  readRecall,
  recallPoints,
  type RecallReport,
} from "./vectorModel";

function RecallResult({ report }: { report: RecallReport }) {
  const { current, good } = recallPoints(report);
  return (
    <>
      <KpiRow>
        <KpiCard
          label="Recall at ef_search"
          value={current === undefined ? MISSING : (current.recall * 100).toFixed(1)}
          unit={current === undefined ? undefined : "%"}
          tone={current !== undefined && current.recall < 0.95 ? "warning" : undefined}
          sub={`ef_search is ${report.ef_search}: the share of true top-${report.k} neighbors found`}
        />
        <KpiCard
          label="Latency at ef_search"
          value={current === undefined ? MISSING : formatMilliseconds(current.p50_ms)}
          sub={`p95 ${current === undefined ? MISSING : formatMilliseconds(current.p95_ms)}`}
        />
        <KpiCard label="Exact search" value={formatMilliseconds(report.exact_p50_ms)} sub="p50 of a full scan, for comparison" />
        <KpiCard
          label="For 99% recall"
          value={good === undefined ? MISSING : String(good.ef)}
          unit={good === undefined ? undefined : " ef"}
          sub={good === undefined ? "not reached in the values tried" : `${formatMilliseconds(good.p50_ms)} per search`}
        />
      </KpiRow>
      <Panel title="Recall and latency by ef" note={`${report.sample} stored vectors as queries · top ${report.k}`}>
        <RecallChart points={report.points} efSearch={report.ef_search} />
        {current !== undefined && good !== undefined && good.ef > report.ef_search && (
          <p className="note">
            {`Raising ef_search from ${report.ef_search} to ${good.ef} finds ${formatPercent(good.recall - current.recall)} more of the true neighbors for ${formatMilliseconds(good.p50_ms - current.p50_ms)} more per search.`}
          </p>
        )}
      </Panel>
    </>
  );
}

/** Compares approximate with exact search over a sample of stored vectors, for several ef values. */
export function VectorRecall({ client, connectionId }: ViewScreenProps) {
  const period = useViewPeriod(10);
  const overviewLoad = useViewLoader(client, connectionId, "overview", {}, period);
  const overview = overviewLoad.report === undefined ? undefined : readOverview(overviewLoad.report);
  const [chosen, setChosen] = useState<string | null>(null);
  const [report, setReport] = useState<RecallReport | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Only the newest measurement may land; a switch of collection or a leave outdates the rest.
  const sequence = useRef(0);
  const reloadOverview = overviewLoad.reload;
  useEffect(
    () => () => {
      sequence.current += 1;
    },
    [],
  );

  const collections = overview?.collections ?? [];
  const name = chosen ?? defaultCollection(collections);
  const collection = collections.find((each) => each.name === name);

  const measure = (target: string | null) => {
    const entry = collections.find((each) => each.name === target);
    if (target === null || !canMeasure(entry)) return;
    sequence.current += 1;
    const mine = sequence.current;
    setRunning(true);
    setError(null);
    setReport(null);
    client.loadView(connectionId, "recall", { collection: target, sample: RECALL_SAMPLE }).then(
      (value) => {
        if (mine !== sequence.current) return;
        setReport(readRecall(value));
        reloadOverview();
      },
      (failure: unknown) => {
        if (mine === sequence.current) setError(errorMessage(failure));
      },
    ).finally(() => {
      if (mine === sequence.current) setRunning(false);
    });
  };

  // The first measurement runs once the overview names the collections.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current || overview === undefined) return;
    opened.current = true;
    measure(name);
  });

  if (overview === undefined) {
    return overviewLoad.error !== undefined ? <ErrorBox message={overviewLoad.error} onRetry={overviewLoad.reload} /> : <LoadingLine />;
  }
  const shown = report !== null && isCurrent(report, overview.revision) ? report : null;
  return (
    <div className="view">
      <header className="view-header">
        <h2>Recall</h2>
        <div className="view-tools">
          {collections.length > 0 && name !== null && (
            <Segmented
              label="Collection"
              choices={collections.map((each) => ({ value: each.name, label: each.name }))}
              value={name}
              onChange={(next) => {
                setChosen(next);
                measure(next);
              }}
            />
          )}
          <button
            type="button"
            className="small"
            disabled={running || !canMeasure(collection)}
            onClick={() => {
              measure(name);
            }}
          >
            {running ? "Measuring…" : "Measure again"}
          </button>
        </div>
      </header>
      {collections.length === 0 ? (
        <p className="note">The database has no collections yet.</p>
      ) : !canMeasure(collection) ? (
        <p className="note">Recall needs at least two live vectors in this collection.</p>
      ) : (
        <>
          {error !== null && <ErrorBox message={error} />}
          {shown !== null ? (
            <RecallResult report={shown} />
          ) : report !== null ? (
            <p className="note">The file has changed. Measure again to compare recall on the current data.</p>
          ) : (
            running && <LoadingLine label="Comparing approximate and exact search…" />
          )}
        </>
      )}
    </div>
  );
}
