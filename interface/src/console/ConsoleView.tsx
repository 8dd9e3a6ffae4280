import { Bookmark, History, Play, Save, ShieldCheck, X } from "lucide-react";
import { memo, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type SyntheticEvent, type KeyboardEvent } from "react";
import { backendClient, type BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { ConnectionConfig, JsonValue, QueryLibrary, SavedQuery, SessionInfo } from "../backend/types";
import { engineDisplayName } from "../components/EngineIcon";
import { focusReturn } from "../frame/focusRecovery";
import {
  connectionHistory,
  connectionSaved,
  readDraft,
  readLegacyHistory,
  removeLegacyHistory,
  stepHistory,
  writeDraft,
} from "./consoleLibrary";
import { readMongoOutput, readSqlOutput } from "./consoleOutput";
import { CONSOLE_MORE_HINT, DocumentList } from "./DocumentList";
import { cancelLabel, consoleHint, consoleMode, editorText, outputKind, type OutputKind } from "./engineConsole";
import { QueryLibraryPanel, type LibraryList } from "./QueryLibraryPanel";
import { RedisTranscript } from "./RedisTranscript";
import { SqlOutput } from "./SqlOutput";

export type ConsoleClient = Pick<
  BackendClient,
  | "runConsole"
  | "cancelConsole"
  | "queryLibrary"
  | "saveQuery"
  | "deleteQuery"
  | "clearHistory"
  | "importHistory"
  | "exportResults"
  | "exportJson"
>;

export interface ConsoleViewProps {
  connection: ConnectionConfig;
  session: SessionInfo;
  /** The back end; the app's client unless a test gives another. */
  client?: ConsoleClient;
  /** Where drafts live; the page's local storage unless a test gives another. */
  storage?: Storage;
}

interface LastOutput {
  kind: OutputKind;
  value: JsonValue;
  /** The trimmed input that produced it, for the error caret. */
  input: string;
}

interface SaveForm {
  id: string;
  name: string;
  shared: boolean;
}

// Connections whose older local history is being imported right now, so that
// a console opened twice in quick succession sends it only once.
const importing = new Set<string>();

const INDENT = "  ";

// Memoized: typing in the editor must not redraw (or re-read) a large answer.
const OutputView = memo(function OutputView({ output, client }: { output: LastOutput; client: ConsoleClient }) {
  const sql = useMemo(() => (output.kind === "sql" ? readSqlOutput(output.value) : null), [output]);
  switch (output.kind) {
    case "sql":
      return sql === null ? null : <SqlOutput output={sql} input={output.input} client={client} />;
    case "mongodb": {
      const documents = readMongoOutput(output.value);
      return (
        <DocumentList
          documents={documents.documents}
          truncated={documents.truncated}
          duration_ms={documents.duration_ms}
          scope={documents.scope}
          moreHint={CONSOLE_MORE_HINT}
          client={client}
        />
      );
    }
    case "redis":
      return <RedisTranscript output={output.value} client={client} />;
  }
});

function ConsoleScreen({ connection, client, storage }: { connection: ConnectionConfig; client: ConsoleClient; storage: Storage }) {
  const { id, engine } = connection;
  const kind = outputKind(engine);
  const hint = consoleHint(engine, connection.read_only);
  const mode = consoleMode(connection);
  const { placeholder, label } = editorText(connection);
  const engineName = engineDisplayName(engine);

  const [text, setText] = useState(() => readDraft(storage, id));
  const [cursor, setCursor] = useState(-1);
  const [running, setRunning] = useState(false);
  const [output, setOutput] = useState<LastOutput | null>(null);
  const [runError, setRunError] = useState<string | null>(null);
  const [library, setLibrary] = useState<QueryLibrary | null>(null);
  const [libraryError, setLibraryError] = useState<string | null>(null);
  const [list, setList] = useState<LibraryList | null>(null);
  const [search, setSearch] = useState("");
  const [saveForm, setSaveForm] = useState<SaveForm | null>(null);
  const [saving, setSaving] = useState(false);

  const editor = useRef<HTMLTextAreaElement>(null);
  const saveButton = useRef<HTMLButtonElement>(null);
  const editorId = useId();
  const alive = useRef(true);
  const runningNow = useRef(false);
  const pendingCaret = useRef<number | null>(null);

  const changeText = useCallback(
    (next: string) => {
      setText(next);
      writeDraft(storage, id, next);
    },
    [storage, id],
  );

  const libraryFailed = useCallback((failure: unknown) => {
    if (alive.current) setLibraryError(errorMessage(failure));
  }, []);
  const reloadLibrary = useCallback(async () => {
    const loaded = await client.queryLibrary();
    if (alive.current) setLibrary(loaded);
  }, [client]);

  // Opening: move an older local history into the back end once, then load the library.
  useEffect(() => {
    alive.current = true;
    const open = async () => {
      const inputs = readLegacyHistory(storage, id);
      if (inputs !== null && !importing.has(id)) {
        importing.add(id);
        try {
          if (inputs.length > 0) await client.importHistory(id, inputs);
          // Only once the back end has the entries: a failed import keeps them for the next opening.
          removeLegacyHistory(storage, id);
        } catch (failure) {
          libraryFailed(failure);
        } finally {
          importing.delete(id);
        }
      }
      await reloadLibrary();
    };
    open().catch(libraryFailed);
    return () => {
      alive.current = false;
    };
  }, [client, storage, id, reloadLibrary, libraryFailed]);

  useLayoutEffect(() => {
    const caret = pendingCaret.current;
    if (caret === null || editor.current === null) return;
    pendingCaret.current = null;
    editor.current.setSelectionRange(caret, caret);
  });

  const history = connectionHistory(library, id);
  const saved = connectionSaved(library, connection);
  const blank = text.trim() === "";

  const run = () => {
    const input = text.trim();
    if (input === "" || runningNow.current) return;
    runningNow.current = true;
    setRunning(true);
    setRunError(null);
    setCursor(-1);
    client
      .runConsole(id, input)
      .then(
        (value) => {
          if (alive.current) setOutput({ kind, value, input });
        },
        (failure: unknown) => {
          if (alive.current) setRunError(errorMessage(failure));
        },
      )
      .finally(() => {
        runningNow.current = false;
        if (!alive.current) return;
        setRunning(false);
        reloadLibrary().catch(libraryFailed);
        editor.current?.focus();
      });
  };

  const cancel = () => {
    client.cancelConsole(id).catch((failure: unknown) => {
      if (alive.current) setRunError(errorMessage(failure));
    });
  };

  const browse = (direction: "older" | "newer") => {
    const next = stepHistory(cursor, direction, history.length);
    // Staying where it is (no history, or already at -1) keeps what the user typed.
    if (next === cursor) {
      if (next >= 0) changeText(history[next]?.input ?? "");
      return;
    }
    setCursor(next);
    changeText(next < 0 ? "" : (history[next]?.input ?? ""));
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const command = event.ctrlKey || event.metaKey;
    if (command && event.key === "Enter") {
      event.preventDefault();
      run();
    } else if (command && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      event.preventDefault();
      browse(event.key === "ArrowUp" ? "older" : "newer");
    } else if (event.key === "Tab" && !event.shiftKey && !command && !event.altKey) {
      event.preventDefault();
      const area = event.currentTarget;
      const start = area.selectionStart;
      const end = area.selectionEnd;
      pendingCaret.current = start + INDENT.length;
      changeText(text.slice(0, start) + INDENT + text.slice(end));
      setCursor(-1);
    }
  };

  const pick = (input: string) => {
    changeText(input);
    setCursor(-1);
    editor.current?.focus();
  };

  const toggle = (next: LibraryList) => {
    setList((current) => (current === next ? null : next));
    setSearch("");
  };

  const libraryAction = (action: () => Promise<void>) => {
    setLibraryError(null);
    action()
      .then(reloadLibrary)
      .catch(libraryFailed);
  };

  const submitSave = (event: SyntheticEvent) => {
    event.preventDefault();
    if (saveForm === null || saving || blank) return;
    const query: SavedQuery = {
      id: saveForm.id,
      name: saveForm.name,
      input: text,
      engine,
      connection_id: saveForm.shared ? null : id,
    };
    setSaving(true);
    setLibraryError(null);
    client
      .saveQuery(query)
      .then(async () => {
        if (!alive.current) return;
        setSaveForm(null);
        setList("saved");
        setSearch("");
        await reloadLibrary();
      })
      .catch(libraryFailed)
      .finally(() => {
        if (alive.current) setSaving(false);
      });
  };

  // Back to the button that opened the form, not to the top of the console where a lost focus would land.
  const cancelSave = () => {
    setSaveForm(null);
    saveButton.current?.focus();
  };

  const stopLabel = cancelLabel(engine);
  return (
    // Run and Save wait while they work: focus goes back to the editor, where the next statement is typed.
    <section className="console-view" aria-label="Console" {...focusReturn(editorId)}>
      <header className="console-header">
        <h2>Console</h2>
        {mode === "safe" ? (
          <span className="badge good console-mode" title={hint}>
            <ShieldCheck size={14} aria-hidden="true" /> Safe Mode
          </span>
        ) : (
          <span className={mode === "production" ? "badge critical console-mode" : "badge console-mode"}>
            {mode === "production" ? "Changes allowed on production" : "Changes allowed"}
          </span>
        )}
      </header>

      <textarea
        id={editorId}
        ref={editor}
        className="console-editor mono"
        rows={7}
        autoFocus
        spellCheck={false}
        aria-label={label}
        placeholder={placeholder}
        value={text}
        onChange={(event) => {
          changeText(event.target.value);
          setCursor(-1);
        }}
        onKeyDown={onKeyDown}
      />

      <div className="console-toolbar">
        {running && stopLabel !== null ? (
          <button type="button" onClick={cancel}>
            <X size={14} aria-hidden="true" /> {stopLabel}
          </button>
        ) : (
          <button type="button" className="primary" disabled={running || blank} onClick={run}>
            <Play size={14} aria-hidden="true" /> {running ? "Running…" : "Run"} <kbd className="on-primary">⌘↵</kbd>
          </button>
        )}
        <button
          type="button"
          aria-pressed={list === "history"}
          onClick={() => {
            toggle("history");
          }}
        >
          <History size={14} aria-hidden="true" /> History
        </button>
        <button
          type="button"
          aria-pressed={list === "saved"}
          onClick={() => {
            toggle("saved");
          }}
        >
          <Bookmark size={14} aria-hidden="true" /> Saved
        </button>
        <button
          ref={saveButton}
          type="button"
          disabled={blank}
          onClick={() => {
            setSaveForm({ id: "", name: "", shared: false });
          }}
        >
          <Save size={14} aria-hidden="true" /> Save query
        </button>
        <p className="note console-hint">{hint}</p>
      </div>

      {saveForm !== null && (
        <form
          className="save-query-form"
          aria-label="Save query"
          onSubmit={submitSave}
          onKeyDown={(event) => {
            if (event.key !== "Escape" || event.defaultPrevented) return;
            event.preventDefault();
            cancelSave();
          }}
        >
          <label>
            Name
            <input
              type="text"
              aria-label="Query name"
              required
              maxLength={200}
              autoFocus
              value={saveForm.name}
              onChange={(event) => {
                setSaveForm({ ...saveForm, name: event.target.value });
              }}
            />
          </label>
          <label className="checkbox">
            <input
              type="checkbox"
              checked={saveForm.shared}
              onChange={(event) => {
                setSaveForm({ ...saveForm, shared: event.target.checked });
              }}
            />{" "}
            Available on all {engineName} connections
          </label>
          <button type="submit" className="primary" disabled={saving || blank}>
            {saving ? "Saving…" : saveForm.id === "" ? "Save query" : "Update query"}
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Cancel saving query"
            onClick={cancelSave}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </form>
      )}

      {libraryError !== null && (
        <p className="error-box critical" role="alert">
          {libraryError}
        </p>
      )}

      {list !== null && (
        <QueryLibraryPanel
          list={list}
          search={search}
          onSearch={setSearch}
          history={history}
          saved={saved}
          engineName={engineName}
          onPick={pick}
          onClearHistory={() => {
            libraryAction(() => client.clearHistory(id));
          }}
          onEdit={(query) => {
            pick(query.input);
            setSaveForm({ id: query.id, name: query.name, shared: query.connection_id === null });
          }}
          onDelete={(query) => {
            libraryAction(() => client.deleteQuery(query.id));
          }}
        />
      )}

      {runError !== null && (
        <p className="error-box critical" role="alert">
          {runError}
        </p>
      )}
      {output !== null && (
        <div className="console-output">
          <OutputView output={output} client={client} />
        </div>
      )}
    </section>
  );
}

/**
 * The console of one open connection: the editor with its draft and history,
 * run and cancel, the query library and the last answer. Its state starts
 * fresh for each connection.
 */
export function ConsoleView({ connection, session: _session, client = backendClient, storage }: ConsoleViewProps) {
  return (
    <ConsoleScreen key={connection.id} connection={connection} client={client} storage={storage ?? window.localStorage} />
  );
}
