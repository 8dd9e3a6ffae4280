import { CircleCheck, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage, hostKeyOf } from "../backend/errors";
import type { ConnectionConfig, EngineKind, Environment, HostKey, SshAuth, SshConfig } from "../backend/types";
import { DialogFrame } from "../components/DialogFrame";
import { EngineIcon } from "../components/EngineIcon";
import { environmentLabels } from "../format/format";
import {
  CUSTOM_CA_ENGINES,
  ENGINES,
  FILE_NOTES,
  SAFE_MODE_ENGINES,
  SAFE_MODE_OFF_CONFIRMATION,
  chooseEngine,
  chooseEnvironment,
  chooseSshMethod,
  databaseField,
  engineEntry,
  type FailureLine,
  engineNotes,
  failureLine,
  hasSsh,
  isFileEngine,
  portFromField,
  refusedInPortField,
  safeModeLine,
  secretsForSave,
  secretsForTest,
  sshWhenSwitchedOn,
  testSuccessText,
  usernamePlaceholder,
} from "./editorModel";
import { HostKeyPrompt } from "./HostKeyPrompt";

export type EditorClient = Pick<BackendClient, "saveConnection" | "testConnection" | "trustHostKey">;

/** What the frame gives the connection editor. */
export interface ConnectionEditorProps {
  config: ConnectionConfig;
  client: EditorClient;
  onClose: () => void;
  /** The editor saved the configuration; the frame closes it, reloads and connects. */
  onSaved: (saved: ConnectionConfig) => void;
  /** Deletes the connection; a failure is the editor's to show. */
  onDelete: (id: string) => Promise<void>;
}

type Action = "test" | "save" | null;
type ResultLine = ({ ok: true; text: string } | ({ ok: false } & FailureLine)) | null;

const ENVIRONMENTS: readonly Environment[] = ["local", "development", "staging", "production"];
const SSH_METHODS: readonly { method: SshAuth["method"]; label: string }[] = [
  { method: "key", label: "Key file" },
  { method: "agent", label: "ssh-agent" },
  { method: "password", label: "Password" },
];

/** A port field: only digits can be typed, and the number sent is the one the field shows. */
function PortInput({ value, onChange }: { value: string; onChange: (text: string, port: number) => void }) {
  return (
    <input
      type="number"
      required
      min={1}
      max={65535}
      inputMode="numeric"
      value={value}
      onKeyDown={(event) => {
        if (refusedInPortField(event.key, event.ctrlKey || event.metaKey || event.altKey)) event.preventDefault();
      }}
      onChange={(event) => {
        onChange(event.target.value, portFromField(event.target.value, event.target.valueAsNumber));
      }}
    />
  );
}

const emptyToNull = (text: string) => (text === "" ? null : text);

function Field({ label, wide = false, children }: { label: string; wide?: boolean; children: ReactNode }) {
  return (
    <label className={wide ? "field wide" : "field"}>
      <span className="field-label">{label}</span>
      {children}
    </label>
  );
}

function Switch({
  label,
  line,
  checked,
  onChange,
}: {
  label: string;
  line: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="switch-field">
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        onChange={(event) => {
          onChange(event.target.checked);
        }}
      />
      <span>
        <span className="switch-label">{label}</span>
        <span className="note">{line}</span>
      </span>
    </label>
  );
}

/**
 * The modal form that creates, changes, tests and deletes a saved connection.
 * Secrets stay out of the configuration and travel beside it.
 */
export function ConnectionEditor({ config: initial, client, onClose, onSaved, onDelete }: ConnectionEditorProps) {
  const isNew = initial.id === "";
  const hadSsh = !isNew && initial.ssh !== null && initial.ssh !== undefined;
  const [config, setConfig] = useState<ConnectionConfig>(() => structuredClone(initial));
  const [password, setPassword] = useState("");
  const [sshSecret, setSshSecret] = useState("");
  const [portText, setPortText] = useState(() => (initial.port === 0 ? "" : String(initial.port)));
  const [sshPortText, setSshPortText] = useState(() => String(initial.ssh?.port ?? 22));
  const [hostKey, setHostKey] = useState<HostKey | null>(null);
  const [action, setAction] = useState<Action>(null);
  const [result, setResult] = useState<ResultLine>(null);
  // The host-key prompt goes away under the keyboard (Cancel, or Trust and its
  // new test): focus goes on from the Test connection button that raised it.
  const testButton = useRef<HTMLButtonElement>(null);
  const focusTestWhenDone = useRef(false);
  useEffect(() => {
    if (!focusTestWhenDone.current || action !== null) return;
    focusTestWhenDone.current = false;
    // A new prompt from the new test has taken focus itself.
    if (hostKey === null) testButton.current?.focus();
  }, [action, hostKey]);

  const engine = config.engine;
  const file = isFileEngine(engine);
  const ssh = hasSsh(config) ? config.ssh : null;
  const busy = action !== null;
  const entry = engineEntry(engine);
  const database = databaseField(engine);

  /** Any field but the engine and the environment: the result line and a pending key go. */
  const change = (patch: Partial<ConnectionConfig>) => {
    setConfig((current) => ({ ...current, ...patch }));
    setResult(null);
    setHostKey(null);
  };
  const changeSsh = (patch: Partial<SshConfig>) => {
    if (ssh === null) return;
    change({ ssh: { ...ssh, ...patch } });
  };

  const test = () => {
    setAction("test");
    setHostKey(null);
    const { password: sentPassword, sshSecret: sentSecret } = secretsForTest(config, password, sshSecret);
    client
      .testConnection(config, sentPassword, sentSecret)
      .then(
        (server) => {
          setResult({ ok: true, text: testSuccessText(config, server) });
        },
        (failure: unknown) => {
          const key = hostKeyOf(failure);
          if (key !== undefined) {
            setHostKey(key);
            setResult(null);
          } else {
            setResult({ ok: false, ...failureLine(errorMessage(failure), "test") });
          }
        },
      )
      .finally(() => {
        setAction(null);
      });
  };

  const save = () => {
    if (busy) return;
    setAction("save");
    const { password: sentPassword, sshSecret: sentSecret } = secretsForSave(config, password, sshSecret);
    client.saveConnection(config, sentPassword, sentSecret).then(
      (saved) => {
        onSaved(saved);
      },
      (failure: unknown) => {
        setResult({ ok: false, ...failureLine(errorMessage(failure), "save") });
        setAction(null);
      },
    );
  };

  const remove = () => {
    onDelete(config.id).catch((failure: unknown) => {
      setResult({ ok: false, ...failureLine(errorMessage(failure), "delete") });
    });
  };

  const pickEngine = (next: EngineKind) => {
    setConfig((current) => chooseEngine(current, next));
    const port = chooseEngine(config, next).port;
    setPortText(port === 0 ? "" : String(port));
    setSshPortText("22");
    setResult(null);
  };

  const setSafeMode = (on: boolean) => {
    // Turning Safe Mode off on production asks first and stays on when declined.
    if (!on && config.environment === "production" && !window.confirm(SAFE_MODE_OFF_CONFIRMATION)) return;
    change({ read_only: on });
  };

  const setTls = (tls: "disable" | "require") => {
    if (tls === "disable" && config.tls_ca_file !== undefined) change({ tls, tls_ca_file: null });
    else change({ tls });
  };

  return (
    <DialogFrame
      title={isNew ? "New connection" : "Edit connection"}
      onClose={onClose}
      onSubmit={save}
      wide
      // Choosing an engine changes the form's height under the engine grid.
      pinned
      footer={
        <>
          {result !== null && (
            <div className={result.ok ? "result-line good" : "result-line critical"} role={result.ok ? "status" : "alert"}>
              {result.ok ? <CircleCheck aria-hidden="true" size={15} /> : <TriangleAlert aria-hidden="true" size={15} />}
              <div className="result-text">
                <span>{result.text}</span>
                {!result.ok && result.advice !== undefined && <span className="result-advice">{result.advice}</span>}
                {!result.ok && result.detail !== undefined && (
                  <details className="result-detail">
                    <summary>What the keyring answered</summary>
                    <code>{result.detail}</code>
                  </details>
                )}
              </div>
            </div>
          )}
          {hostKey !== null && (
            <HostKeyPrompt
              compact
              takeFocus
              hostKey={hostKey}
              client={client}
              onCancel={() => {
                setHostKey(null);
                focusTestWhenDone.current = true;
              }}
              onTrusted={() => {
                setHostKey(null);
                focusTestWhenDone.current = true;
                test();
              }}
            />
          )}
          <footer className="dialog-footer editor-footer">
            {!isNew && (
              <button type="button" className="danger" onClick={remove}>
                Delete
              </button>
            )}
            <span className="spacer" />
            <button ref={testButton} type="button" disabled={busy} onClick={test}>
              {action === "test" ? "Testing…" : "Test connection"}
            </button>
            <button type="submit" className="primary" disabled={busy}>
              {action === "save" ? "Saving…" : isNew ? "Save and connect" : "Save"}
            </button>
          </footer>
          {!isNew && !file && <p className="note">Leave secret fields empty to keep the saved values.</p>}
        </>
      }
    >
      <div className="editor-form">
        {isNew && (
          <div className="engine-grid" role="group" aria-label="Database">
            {ENGINES.map((each) => (
              <button
                key={each.engine}
                type="button"
                className="engine-choice"
                aria-pressed={each.engine === engine}
                onClick={() => {
                  pickEngine(each.engine);
                }}
              >
                <EngineIcon engine={each.engine} small decorative />
                <span className="engine-choice-text">
                  <strong>{each.name}</strong>
                  <span className="note">{each.line}</span>
                </span>
              </button>
            ))}
          </div>
        )}

        <div className="field-grid">
          <Field label="Name" wide>
            <input
              type="text"
              required
              // The first field the user fills; the dialog keeps the focus a field took.
              autoFocus
              value={config.name}
              placeholder={entry.namePlaceholder}
              onChange={(event) => {
                change({ name: event.target.value });
              }}
            />
          </Field>

          <div className="field wide">
            <span className="field-label" id="environment-label">
              Environment
            </span>
            <div className="segmented environments" role="group" aria-labelledby="environment-label">
              {ENVIRONMENTS.map((environment) => (
                <button
                  key={environment}
                  type="button"
                  className={`env-choice env-${environment}`}
                  aria-pressed={config.environment === environment}
                  onClick={() => {
                    setConfig((current) => chooseEnvironment(current, environment));
                  }}
                >
                  <span className="env-dot" />
                  {environmentLabels[environment]}
                </button>
              ))}
            </div>
          </div>

          {file ? (
            <Field label="Database file" wide>
              <input
                type="text"
                required
                value={config.path ?? ""}
                placeholder={engine === "vector" ? "~/data/search.tvec" : "~/data/app.db"}
                onChange={(event) => {
                  change({ path: event.target.value });
                }}
              />
            </Field>
          ) : (
            <>
              <Field label={ssh !== null ? "Host, as the SSH server sees it" : "Host"}>
                <input
                  type="text"
                  required
                  value={config.host}
                  placeholder={ssh !== null ? "10.0.1.12 or db.internal" : undefined}
                  onChange={(event) => {
                    change({ host: event.target.value });
                  }}
                />
              </Field>
              <Field label="Port">
                <PortInput
                  value={portText}
                  onChange={(text, port) => {
                    setPortText(text);
                    change({ port });
                  }}
                />
              </Field>
              {engine !== "qdrant" && (
                <Field label="Username">
                  <input
                    type="text"
                    required={engine === "sqlserver"}
                    value={config.username ?? ""}
                    placeholder={usernamePlaceholder(engine)}
                    onChange={(event) => {
                      change({ username: emptyToNull(event.target.value) });
                    }}
                  />
                </Field>
              )}
              <Field label={engine === "qdrant" ? "API key" : "Password"} wide={engine === "qdrant"}>
                <input
                  type="password"
                  autoComplete="off"
                  value={password}
                  placeholder={isNew ? undefined : "unchanged"}
                  onChange={(event) => {
                    setPassword(event.target.value);
                    setResult(null);
                  }}
                />
              </Field>
              <Field label={database.label}>
                <input
                  type="text"
                  required={database.required}
                  value={config.database ?? ""}
                  placeholder={database.placeholder}
                  onChange={(event) => {
                    change({ database: emptyToNull(event.target.value) });
                  }}
                />
              </Field>
              {engine === "mongodb" && (
                <Field label="Authentication database">
                  <input
                    type="text"
                    value={config.auth_database ?? ""}
                    placeholder="admin"
                    onChange={(event) => {
                      change({ auth_database: emptyToNull(event.target.value) });
                    }}
                  />
                </Field>
              )}
              <Field label="TLS">
                <select
                  value={config.tls ?? "disable"}
                  onChange={(event) => {
                    setTls(event.target.value === "require" ? "require" : "disable");
                  }}
                >
                  <option value="disable">Off</option>
                  <option value="require">Required, verify certificate</option>
                </select>
              </Field>
              {CUSTOM_CA_ENGINES.has(engine) && config.tls === "require" && (
                <Field label="CA certificate file (optional)" wide>
                  <input
                    type="text"
                    value={config.tls_ca_file ?? ""}
                    placeholder="~/certificates/company-ca.pem"
                    onChange={(event) => {
                      change({ tls_ca_file: emptyToNull(event.target.value) });
                    }}
                  />
                  <span className="note">
                    PEM certificate bundle for a private certificate authority. The server hostname is always verified.
                  </span>
                </Field>
              )}
            </>
          )}
        </div>

        {FILE_NOTES[engine] !== undefined && <p className="note">{FILE_NOTES[engine]}</p>}

        {!file && (
          <div className="ssh-section">
            <Switch
              label="Connect through SSH"
              line={
                ssh !== null
                  ? "Tavolk opens a tunnel through this server and connects to the database from there."
                  : "For databases that only a bastion or jump host can reach."
              }
              checked={ssh !== null}
              onChange={(on) => {
                const next = on ? sshWhenSwitchedOn(initial.ssh) : null;
                setSshPortText(String(next?.port ?? 22));
                change({ ssh: next });
              }}
            />
            {ssh !== null && (
              <div className="field-grid">
                <Field label="SSH host">
                  <input
                    type="text"
                    required
                    value={ssh.host}
                    placeholder="bastion.example.com"
                    onChange={(event) => {
                      changeSsh({ host: event.target.value });
                    }}
                  />
                </Field>
                <Field label="SSH port">
                  <PortInput
                    value={sshPortText}
                    onChange={(text, port) => {
                      setSshPortText(text);
                      changeSsh({ port });
                    }}
                  />
                </Field>
                <Field label="SSH username">
                  <input
                    type="text"
                    required
                    value={ssh.username}
                    placeholder="ubuntu"
                    onChange={(event) => {
                      changeSsh({ username: event.target.value });
                    }}
                  />
                </Field>
                <div className="field wide">
                  <span className="field-label" id="ssh-method-label">
                    Sign in with
                  </span>
                  <div className="segmented" role="group" aria-labelledby="ssh-method-label">
                    {SSH_METHODS.map(({ method, label }) => (
                      <button
                        key={method}
                        type="button"
                        aria-pressed={ssh.auth.method === method}
                        onClick={() => {
                          setSshSecret("");
                          changeSsh({ auth: chooseSshMethod(ssh.auth, method) });
                        }}
                      >
                        {label}
                      </button>
                    ))}
                  </div>
                </div>
                {ssh.auth.method === "key" && (
                  <>
                    <Field label="Private key file">
                      <input
                        type="text"
                        required
                        value={ssh.auth.path}
                        onChange={(event) => {
                          changeSsh({ auth: { method: "key", path: event.target.value } });
                        }}
                      />
                    </Field>
                    <Field label="Key passphrase">
                      <input
                        type="password"
                        autoComplete="off"
                        value={sshSecret}
                        placeholder={hadSsh ? "unchanged" : "if the key has one"}
                        onChange={(event) => {
                          setSshSecret(event.target.value);
                          setResult(null);
                        }}
                      />
                    </Field>
                  </>
                )}
                {ssh.auth.method === "password" && (
                  <Field label="SSH password">
                    <input
                      type="password"
                      autoComplete="off"
                      value={sshSecret}
                      placeholder={hadSsh ? "unchanged" : undefined}
                      onChange={(event) => {
                        setSshSecret(event.target.value);
                        setResult(null);
                      }}
                    />
                  </Field>
                )}
                {ssh.auth.method === "agent" && (
                  <p className="note wide">
                    Uses the keys loaded in ssh-agent. <code>ssh-add -l</code> lists them.
                  </p>
                )}
                {(engine === "redis" || engine === "mongodb") && config.tls === "require" && (
                  <p className="warning-line wide">
                    TLS through SSH is not supported for this engine yet. Use a direct TLS connection.
                  </p>
                )}
              </div>
            )}
          </div>
        )}

        {engineNotes(config).map((note) => (
          <p key={note} className="note editor-note">
            {note}
          </p>
        ))}

        {SAFE_MODE_ENGINES.has(engine) && (
          <Switch label="Production Safe Mode" line={safeModeLine(config)} checked={config.read_only} onChange={setSafeMode} />
        )}
      </div>
    </DialogFrame>
  );
}
