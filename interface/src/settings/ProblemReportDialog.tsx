import { Check, Copy, Mail } from "lucide-react";
import { useEffect, useId, useState } from "react";
import type { HostServices } from "../backend/hostServices";
import type { OsInfo } from "../backend/hostCommands";
import type { ConnectionConfig, SessionInfo } from "../backend/types";
import { DialogFrame } from "../components/DialogFrame";
import { SUPPORT_EMAIL } from "./buildInfo";
import { openExternal } from "./links";
import { reportBody, reportDetails, reportMailto, reportSubject } from "./report";

export interface ProblemReportDialogProps {
  version: string | null;
  connections: readonly ConnectionConfig[];
  sessions: Readonly<Record<string, SessionInfo | undefined>>;
  host: Pick<HostServices, "inHost" | "openUrl" | "osInfo">;
  onClose: () => void;
}

const COPIED_MS = 1500;

/** Prepares a problem report as a mail the user reads in their own mail app before sending. */
export function ProblemReportDialog({ version, connections, sessions, host, onClose }: ProblemReportDialogProps) {
  const [text, setText] = useState("");
  const [withDetails, setWithDetails] = useState(true);
  const [copied, setCopied] = useState(false);
  const [os, setOs] = useState<OsInfo | null>(null);
  const checkId = useId();
  const { inHost, osInfo } = host;

  useEffect(() => {
    if (!inHost || osInfo === undefined) return;
    let current = true;
    // Unreadable OS facts only leave their line out.
    osInfo().then(
      (info) => {
        if (current) setOs(info);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [inHost, osInfo]);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => {
      setCopied(false);
    }, COPIED_MS);
    return () => {
      window.clearTimeout(timer);
    };
  }, [copied]);

  const details = reportDetails({
    version,
    os,
    userAgent: inHost ? null : navigator.userAgent,
    connections,
    servers: Object.values(sessions).flatMap((session) =>
      session === undefined ? [] : [{ flavor: session.server.flavor, version: session.server.version }],
    ),
  });
  const body = reportBody(text, withDetails ? details : null);
  const blank = text.trim() === "";

  const footer = (
    <div className="dialog-footer">
      <button
        type="button"
        disabled={blank}
        onClick={() => {
          navigator.clipboard.writeText(body).then(
            () => {
              setCopied(true);
            },
            () => undefined,
          );
        }}
      >
        {copied ? <Check aria-hidden="true" size={14} /> : <Copy aria-hidden="true" size={14} />}
        {copied ? " Copied" : " Copy report"}
      </button>
      <span className="spacer" />
      <button type="button" onClick={onClose}>
        Cancel
      </button>
      <button
        type="button"
        className="primary"
        disabled={blank}
        onClick={() => {
          openExternal(host, reportMailto(reportSubject(version), body));
          onClose();
        }}
      >
        <Mail aria-hidden="true" size={14} /> Write email
      </button>
    </div>
  );

  return (
    <DialogFrame title="Report a problem" onClose={onClose} footer={footer}>
      <p>{`Tell us what went wrong. Tavolk opens an email to ${SUPPORT_EMAIL} in your mail app, so you can read it before it is sent.`}</p>
      <label className="field">
        <span>What happened?</span>
        <textarea
          rows={6}
          autoFocus
          value={text}
          placeholder="What you did, what you expected, and what happened instead. Error messages help."
          onChange={(event) => {
            setText(event.target.value);
          }}
        />
      </label>
      <label className="toggle" htmlFor={checkId}>
        <input
          id={checkId}
          type="checkbox"
          checked={withDetails}
          onChange={(event) => {
            setWithDetails(event.target.checked);
          }}
        />
        Include the app version and system details
      </label>
      {withDetails && <pre className="report-details">{details}</pre>}
      <p className="note">Connection names, hosts and data are never included.</p>
    </DialogFrame>
  );
}
