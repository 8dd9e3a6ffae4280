import { Copy } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { ScrollingText } from "../components/ScrollingText";
import { useHostServices } from "../backend/HostServicesContext";
import { DataTable } from "../connection/DataTable";
import { errorMessage } from "../backend/errors";
import {
  caretBlock,
  caretCluster,
  caretLinePrefix,
  caretPlace,
  statementSummary,
  statementTsv,
  statementsFootnote,
  totalLine,
  truncationNote,
  type SqlError,
  type SqlOutput as SqlOutputValue,
  type Statement,
} from "./consoleOutput";
import { ExportTools, type ExportClient } from "./ExportTools";

export interface SqlOutputProps {
  output: SqlOutputValue;
  /** The input that produced the output; the caret points into it. */
  input: string;
  client: ExportClient;
}

function StatementPanel({
  statement,
  index,
  several,
  client,
}: {
  statement: Statement;
  index: number;
  several: boolean;
  client: ExportClient;
}) {
  const host = useHostServices();
  const [copyError, setCopyError] = useState<string | null>(null);
  const hasColumns = statement.columns.length > 0;
  const total = totalLine(statement);
  return (
    <section className="statement-panel" aria-label={`Statement ${index + 1}`}>
      {(statement.warnings ?? []).map((warning, at) => (
        <p key={at} className="statement-warning">
          {warning}
        </p>
      ))}
      {total !== null && <p className="note">{total}</p>}
      <div className="statement-heading">
        <h3>
          {several && <span className="statement-number">{`#${index + 1} `}</span>}
          {statementSummary(statement)}
        </h3>
        {hasColumns && (
          <div className="button-row">
            <button
              type="button"
              className="small"
              onClick={() => {
                setCopyError(null);
                host.copyText(statementTsv(statement.columns, statement.rows)).catch((failure: unknown) => {
                  setCopyError(errorMessage(failure));
                });
              }}
            >
              <Copy size={14} aria-hidden="true" /> Copy as TSV
            </button>
            <ExportTools client={client} source={{ columns: statement.columns, rows: statement.rows }} />
            {copyError !== null && (
              <span className="export-error" role="alert">
                {copyError}
              </span>
            )}
          </div>
        )}
      </div>
      {hasColumns && <DataTable virtual columns={statement.columns} rows={statement.rows} />}
      {hasColumns && statement.truncated && <p className="note">{truncationNote(statement.rows.length)}</p>}
    </section>
  );
}

/**
 * Moves the caret under the character it names as the browser draws the line:
 * fonts give marks, emoji sequences and wide characters widths of their own,
 * which the blanks of the text can only reckon. The blanks stay in the text
 * (copied, read aloud); only the drawn caret moves.
 */
function placeCaret(mark: HTMLElement, line: HTMLElement, prefixLength: number, target: ReturnType<typeof caretCluster>): void {
  mark.style.transform = "";
  const text = line.firstChild;
  let x: number;
  if (target === null || !(text instanceof Text)) {
    x = line.getBoundingClientRect().right;
  } else {
    const range = document.createRange();
    range.setStart(text, prefixLength + target.start);
    range.setEnd(text, prefixLength + target.end);
    const box = range.getBoundingClientRect();
    x = target.edge === "left" ? box.left : box.right;
  }
  const shift = x - mark.getBoundingClientRect().left;
  // Without layout (a hidden tab, tests) every box is empty: the blanks stand.
  if (line.getBoundingClientRect().width === 0 || Math.abs(shift) < 0.5) return;
  mark.style.transform = `translateX(${shift}px)`;
}

/**
 * The line of the error with the caret under it. A long line (one-line SQL from an
 * ORM) scrolls inside the block, which starts with the caret in its middle.
 */
function CaretBlock({ input, position }: { input: string; position: number }) {
  const text = caretBlock(input, position);
  const place = caretPlace(input, position);
  const prefix = caretLinePrefix(place.lineNumber);
  const target = caretCluster(place.line, place.before);
  const caret = useRef<HTMLSpanElement>(null);
  const line = useRef<HTMLSpanElement>(null);
  const start = target?.start;
  const end = target?.end;
  const edge = target?.edge;
  useLayoutEffect(() => {
    const mark = caret.current;
    const drawn = line.current;
    const box = mark?.parentElement;
    if (mark === null || drawn === null || box === null || box === undefined) return;
    const follow = () => {
      placeCaret(mark, drawn, prefix.length, start === undefined || end === undefined || edge === undefined ? null : { start, end, edge });
    };
    follow();
    const offset = mark.getBoundingClientRect().left - box.getBoundingClientRect().left + box.scrollLeft;
    box.scrollLeft = Math.max(0, offset - box.clientWidth / 2);
    // A font that arrives later draws the line anew.
    const fonts = typeof document.fonts === "undefined" ? undefined : document.fonts;
    fonts?.addEventListener("loadingdone", follow);
    return () => {
      fonts?.removeEventListener("loadingdone", follow);
    };
  }, [text, prefix, start, end, edge]);
  const newline = text.indexOf("\n");
  return (
    <ScrollingText label="Where the error is" className="caret-block">
      <span ref={line}>{text.slice(0, newline)}</span>
      {text.slice(newline, -1)}
      <span ref={caret} className="caret">
        ^
      </span>
    </ScrollingText>
  );
}

function SqlErrorBox({ error, input }: { error: SqlError; input: string }) {
  const hasText = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";
  return (
    <div className="error-box critical sql-error" role="alert">
      <p>
        <strong>{error.message}</strong>
        {hasText(error.code) && ` · ${error.code}`}
      </p>
      {typeof error.position === "number" && <CaretBlock input={input} position={error.position} />}
      {hasText(error.detail) && <p>{error.detail}</p>}
      {hasText(error.hint) && <p>Hint: {error.hint}</p>}
    </div>
  );
}

/** The statements of an SQL-style answer, then its error with the caret. */
export function SqlOutput({ output, input, client }: SqlOutputProps) {
  const statements = output.statements;
  const offset = output.next_page_offset;
  return (
    <div className="sql-output">
      <p className="note">{statementsFootnote(output)}</p>
      {statements.map((statement, index) => (
        <StatementPanel key={index} statement={statement} index={index} several={statements.length > 1} client={client} />
      ))}
      {offset !== undefined && offset !== null && (
        <p className="note">
          More points are available. Use this JSON value as the next scroll offset: <code>{JSON.stringify(offset)}</code>
        </p>
      )}
      {output.error !== null && <SqlErrorBox error={output.error} input={input} />}
    </div>
  );
}
