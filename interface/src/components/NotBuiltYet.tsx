// Screens and dialogs that the frame already opens but that are built later.
// Each says so plainly instead of pretending to work.

import type { ConnectionConfig, SessionInfo } from "../backend/types";
import { environmentLabels } from "../format/format";
import { DialogFrame } from "./DialogFrame";

export interface ConnectionScreenProps {
  config: ConnectionConfig;
  session: SessionInfo | undefined;
  connecting: boolean;
  error: string | undefined;
  onConnect: () => void;
  onDisconnect: () => void;
  onEdit: () => void;
}

/** The selected connection's header and connect state; its views are not built yet. */
export function ConnectionScreenPlaceholder({ config, session, connecting, error, ...actions }: ConnectionScreenProps) {
  return (
    <section className="connection-screen">
      <header className="screen-header" data-connection-id={config.id}>
        <div>
          <span className={`env-pill env-${config.environment}`}>{environmentLabels[config.environment]}</span>
          <h1>{config.name}</h1>
          {session !== undefined && (
            <p className="note">
              {session.server.flavor} {session.server.version}
            </p>
          )}
        </div>
        <div className="button-row">
          <button type="button" onClick={actions.onEdit}>
            Edit
          </button>
          {session !== undefined ? (
            <button type="button" onClick={actions.onDisconnect}>
              Disconnect
            </button>
          ) : (
            <button type="button" disabled={connecting} onClick={actions.onConnect}>
              {connecting ? "Connecting…" : "Connect"}
            </button>
          )}
        </div>
      </header>
      {session === undefined && !connecting && error !== undefined && error !== "" && (
        <p className="error-box critical" role="alert">
          {error}
        </p>
      )}
      <p className="not-built">The connection screen with its views is not built yet.</p>
    </section>
  );
}

export function SettingsPlaceholder() {
  return (
    <section className="settings-screen">
      <h1>Settings</h1>
      <p className="not-built">The settings screen is not built yet.</p>
    </section>
  );
}

/** What the frame gives the connection editor. */
export interface ConnectionEditorProps {
  config: ConnectionConfig;
  onClose: () => void;
  /** The editor saved the configuration; the frame closes it, reloads and connects. */
  onSaved: (saved: ConnectionConfig) => void;
  /** Deletes the connection; a failure is the editor's to show. */
  onDelete: (id: string) => Promise<void>;
}

export function ConnectionEditorPlaceholder({ config, onClose }: ConnectionEditorProps) {
  return (
    <DialogFrame title={config.id === "" ? "New connection" : "Edit connection"} onClose={onClose}>
      <p className="not-built">The connection editor is not built yet.</p>
    </DialogFrame>
  );
}

export function DialogPlaceholder({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <DialogFrame title={title} onClose={onClose}>
      <p className="not-built">{`“${title}” is not built yet.`}</p>
    </DialogFrame>
  );
}
