import { ShieldQuestion } from "lucide-react";
import { useId, useLayoutEffect, useRef, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { HostKey } from "../backend/types";

export interface HostKeyPromptProps {
  hostKey: HostKey;
  client: Pick<BackendClient, "trustHostKey">;
  /** Runs once the key is trusted: the editor tests again, the connection screen connects again. */
  onTrusted: () => void;
  /** Offered only where the caller lets the user back out. */
  onCancel?: (() => void) | undefined;
  compact?: boolean;
  /**
   * Its first button takes focus when it appears: where a test the user
   * pressed raised it, so that the keyboard and a screen reader meet it.
   */
  takeFocus?: boolean;
}

/** The SSH server as the prompt names it: the host alone on port 22, else host:port. */
export function serverName(key: Pick<HostKey, "host" | "port">): string {
  return key.port === 22 ? key.host : `${key.host}:${key.port}`;
}

/** Asks to trust an SSH server's key the back end has not seen; sends it back unchanged when trusted. */
export function HostKeyPrompt({ hostKey, client, onTrusted, onCancel, compact = false, takeFocus = false }: HostKeyPromptProps) {
  const [trusting, setTrusting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const headingId = useId();
  const buttons = useRef<HTMLDivElement>(null);
  // Before anything else of the page hands focus back to where it was.
  useLayoutEffect(() => {
    if (takeFocus) buttons.current?.querySelector("button")?.focus();
  }, [takeFocus]);

  const trust = () => {
    setTrusting(true);
    setError(null);
    client.trustHostKey(hostKey).then(
      () => {
        setTrusting(false);
        onTrusted();
      },
      (failure: unknown) => {
        setTrusting(false);
        setError(errorMessage(failure));
      },
    );
  };

  return (
    <section
      className={compact ? "host-key-prompt compact" : "host-key-prompt"}
      role="alertdialog"
      aria-label="Trust this SSH server?"
      aria-describedby={headingId}
    >
      <ShieldQuestion aria-hidden="true" size={compact ? 18 : 26} className="host-key-icon" />
      <div className="host-key-body">
        <h3 id={headingId}>First connection to {serverName(hostKey)}</h3>
        <p>
          Tavolk has not seen this SSH server before. Check that the fingerprint matches what your server administrator
          or <code>ssh-keyscan</code> shows, then trust it. Tavolk refuses to connect if the key ever changes.
        </p>
        <dl className="host-key-facts">
          <div>
            <dt>Fingerprint</dt>
            <dd className="mono">{hostKey.fingerprint}</dd>
          </div>
          <div>
            <dt>Key type</dt>
            <dd className="mono">{hostKey.algorithm}</dd>
          </div>
        </dl>
        {error !== null && (
          <p className="error-box critical" role="alert">
            {error}
          </p>
        )}
        <div ref={buttons} className="button-row">
          {onCancel !== undefined && (
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
          )}
          <button type="button" className="primary" disabled={trusting} onClick={trust}>
            {trusting ? "Trusting…" : "Trust and connect"}
          </button>
        </div>
      </div>
    </section>
  );
}
