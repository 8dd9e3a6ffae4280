import { Search } from "lucide-react";
import { useEffect, useId, useMemo, useState } from "react";
import { errorMessage } from "../../backend/errors";
import { numberOf, numberOrNull, objectOf, recordsOf, textOf } from "../../connection/reportFields";
import { DataTable } from "../../connection/DataTable";
import type { GridPresentation } from "../../connection/VirtualGrid";
import { focusReturn } from "../../frame/focusRecovery";
import { ErrorBox, LoadingLine, Pill, updatedText } from "../../connection/ViewParts";
import type { ViewScreenProps } from "../../connection/viewScreen";
import { formatBytes, formatNumber } from "../../format/format";
import { appliedPattern, expiresText, keysLeftOutText } from "./redisModel";

const PAGE = 200;

const COLUMNS = ["Key", "Type", "Expires in", "Memory"];
const TYPE = 1;
const MEMORY = 3;

// Pages of keys add up to thousands of rows: the grid draws only those in view.
const KEY_GRID: GridPresentation = {
  cell: (column, cell) => (column === TYPE ? <Pill className={`type-${cell ?? ""}`}>{cell}</Pill> : cell),
  columnClass: (column) => (column === MEMORY ? "number" : undefined),
  // The widest type's pill, "stream", and the header "Memory", whole.
  minWidths: [0, 92, 0, 88],
  // The key takes the room the other columns leave, and gives it back first in a narrow window.
  fill: 0,
};

interface Request {
  pattern: string;
  cursor: string;
  append: boolean;
  serial: number;
}

interface Key {
  key: string;
  type: string;
  ttl_ms: number;
  bytes: number | null;
}

/**
 * The SCAN key browser. It drives the cursor itself, so it loads only when
 * opened, when a pattern is applied and on "Load more": a timer or the global
 * refresh would restart a scan the user is paging through.
 */
export function RedisKeys({ client, connectionId }: ViewScreenProps) {
  const [typed, setTyped] = useState("*");
  const [request, setRequest] = useState<Request>({ pattern: "*", cursor: "0", append: false, serial: 0 });
  const [keys, setKeys] = useState<Key[]>([]);
  const [cursor, setCursor] = useState("0");
  // The server was too slow for the view's time limit: the page is what came back by then.
  const [timeLimited, setTimeLimited] = useState(false);
  // Pages of this scan that passed the answer's size limit: their keys past it are not on screen, and "Load more" does not bring them.
  const [cutPages, setCutPages] = useState(0);
  const [answered, setAnswered] = useState(-1);
  const [error, setError] = useState<string | undefined>(undefined);
  const [loadedAt, setLoadedAt] = useState<number | undefined>(undefined);
  const { pattern } = request;
  const busy = answered !== request.serial;
  const headingId = useId();
  const rows = useMemo(
    () => keys.map((key) => [key.key, key.type, expiresText(key.ttl_ms), formatBytes(key.bytes)]),
    [keys],
  );
  const load = (from: string, append: boolean, applied = pattern) => {
    setRequest((last) => ({ pattern: applied, cursor: from, append, serial: last.serial + 1 }));
  };

  useEffect(() => {
    // Only the latest request may apply its answer: a new pattern outdates a page still on its way.
    let current = true;
    client.loadView(connectionId, "keys", { pattern: request.pattern, cursor: request.cursor, count: PAGE }).then(
      (value) => {
        if (!current) return;
        const report = objectOf(value);
        const page = recordsOf(report, "keys", (row): Key => ({
          key: textOf(row, "key"),
          type: textOf(row, "type"),
          ttl_ms: numberOf(row, "ttl_ms"),
          bytes: numberOrNull(row, "bytes"),
        }));
        setKeys((shown) => (request.append ? [...shown, ...page] : page));
        setCursor(textOf(report, "cursor") || "0");
        setTimeLimited(report["time_limited"] === true);
        const cut = report["truncated"] === true ? 1 : 0;
        setCutPages((before) => (request.append ? before + cut : cut));
        setError(undefined);
        setLoadedAt(Date.now());
        setAnswered(request.serial);
      },
      (failure: unknown) => {
        if (!current) return;
        setError(errorMessage(failure));
        setAnswered(request.serial);
      },
    );
    return () => {
      current = false;
    };
  }, [client, connectionId, request]);

  return (
    // When the last page has come, "Load more" gives way to "scan complete": focus goes to the heading.
    <div className="view" {...focusReturn(headingId)}>
      <header className="view-header">
        <h2 id={headingId} tabIndex={-1}>
          Keys
        </h2>
        <form
          className="view-tools key-search"
          onSubmit={(event) => {
            event.preventDefault();
            const next = appliedPattern(typed);
            setTyped(next);
            load("0", false, next);
          }}
        >
          <label className="filter-box">
            <Search aria-hidden="true" size={14} />
            <input
              type="search"
              value={typed}
              placeholder="Pattern, e.g. user:*"
              aria-label="Key pattern"
              onChange={(event) => {
                setTyped(event.target.value);
              }}
            />
          </label>
          <button type="submit" className="small">
            Scan
          </button>
        </form>
        <span className="view-updated">{loadedAt === undefined ? "" : updatedText(loadedAt)}</span>
      </header>
      {error !== undefined && (
        <ErrorBox
          message={error}
          onRetry={() => {
            load("0", false);
          }}
        />
      )}
      {busy && keys.length === 0 ? (
        <LoadingLine label="Scanning…" />
      ) : keys.length === 0 ? (
        <DataTable label="Keys" columns={COLUMNS} rows={[]} rowKey={String} empty={`No keys match ${pattern}.`} cells={() => null} />
      ) : (
        <DataTable virtual label="Keys" columns={COLUMNS} rows={rows} presentation={KEY_GRID} />
      )}
      <p className="footnote">
        {`${formatNumber(keys.length)} keys loaded with SCAN · pattern `}
        <code>{pattern}</code>
        {timeLimited && " · the last page stopped at the view's time limit"}
        {cursor !== "0" ? (
          <>
            {" "}
            {/* Not disabled while it scans: the button keeps focus, and Enter takes the next page once this one is in. */}
            <button
              type="button"
              className="small"
              aria-disabled={busy}
              onClick={() => {
                if (!busy) load(cursor, true);
              }}
            >
              {busy ? "Scanning…" : "Load more"}
            </button>
          </>
        ) : (
          keys.length > 0 && " · scan complete"
        )}
      </p>
      {cutPages > 0 && <p className="warning-line">{keysLeftOutText(cutPages, cursor !== "0")}</p>}
    </div>
  );
}
