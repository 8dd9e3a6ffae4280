import { Info } from "lucide-react";
import { useEffect, useState } from "react";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { TelemetryStatus } from "../backend/types";
import { DialogFrame } from "../components/DialogFrame";
import { SettingsRow } from "./SettingsRow";

export type PrivacyClient = Pick<BackendClient, "telemetryStatus" | "setTelemetryEnabled">;

export interface PrivacySectionProps {
  client: PrivacyClient;
  inHost: boolean;
}

function statusLine(inHost: boolean, status: TelemetryStatus | null, saving: boolean): string {
  if (!inHost) return "Available in the desktop app. The browser demo never sends telemetry.";
  if (status === null) return "Loading privacy preference…";
  if (!status.available) return "Telemetry is not configured in this build. Nothing is sent.";
  if (saving) return "Saving…";
  return status.enabled ? "Sharing is on." : "Sharing is off. Nothing is sent.";
}

export function architectureLabel(architecture: string | null): string {
  if (architecture === "arm64") return "ARM64 / Apple silicon";
  return architecture ?? "ARM64 or x86_64";
}

/** The telemetry consent, kept by the back end; the browser demo never sends anything. */
export function PrivacySection({ client, inHost }: PrivacySectionProps) {
  const [status, setStatus] = useState<TelemetryStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [details, setDetails] = useState(false);

  useEffect(() => {
    if (!inHost) return;
    let current = true;
    client.telemetryStatus().then(
      (answer) => {
        if (current) setStatus(answer);
      },
      (error: unknown) => {
        if (current) setFailure(errorMessage(error));
      },
    );
    return () => {
      current = false;
    };
  }, [client, inHost]);

  const toggle = async () => {
    if (status === null || saving) return;
    setSaving(true);
    setFailure(null);
    try {
      setStatus(await client.setTelemetryEnabled(!status.enabled));
    } catch (error) {
      setFailure(errorMessage(error));
      // Show what the back end kept, not what was asked for.
      try {
        setStatus(await client.telemetryStatus());
      } catch {
        // The first failure is already on screen.
      }
    } finally {
      setSaving(false);
    }
  };

  const disabled = saving || status === null || (!status.available && !status.enabled);
  return (
    <section className="settings-section" aria-labelledby="settings-privacy">
      <h2 id="settings-privacy">Privacy</h2>
      <SettingsRow
        label="Share app statistics"
        hint="Help us understand how many people use Tavolk and which systems to support. Off by default."
      >
        <button
          type="button"
          onClick={() => {
            setDetails(true);
          }}
        >
          What data is shared?
        </button>
        <input
          type="checkbox"
          role="switch"
          aria-label="Share app statistics"
          checked={status?.enabled === true}
          disabled={disabled}
          onChange={() => {
            void toggle();
          }}
        />
      </SettingsRow>
      <p className="settings-status" role="status">
        {statusLine(inHost, status, saving)}
      </p>
      {failure !== null && (
        <p className="error-box critical" role="alert">
          {failure}
        </p>
      )}
      {details && (
        <DialogFrame
          title="What data is shared?"
          onClose={() => {
            setDetails(false);
          }}
        >
          <p className="dialog-lead">
            <Info aria-hidden="true" size={16} /> Only these app statistics are shared:
          </p>
          <dl className="detail-facts">
            <dt>Tavolk version</dt>
            <dd>{status?.app_version ?? "The installed app version"}</dd>
            <dt>Operating system</dt>
            <dd>{status?.os ?? "OS name and version"}</dd>
            <dt>Architecture</dt>
            <dd>{architectureLabel(status?.architecture ?? null)}</dd>
            <dt>Country</dt>
            <dd>Country only, estimated by the receiver from the network request. No location permission.</dd>
            <dt>Installation ID</dt>
            <dd>
              A random ID to count active installations, created only after you enable sharing. It is not tied to
              your account or hardware.
            </dd>
          </dl>
          <p>
            At most one report per day. No queries, database contents, connection names, file paths, errors or usage
            events. The receiver does not store IP addresses. Reports are kept for 90 days.
          </p>
          <p>
            Turn this off to stop sending and remove the ID from this device. Previously received reports expire
            automatically. Enabling it again creates a new ID.
          </p>
        </DialogFrame>
      )}
    </section>
  );
}
