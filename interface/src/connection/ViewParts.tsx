// The building blocks every view screen shares: header, error box, loading
// line, filter box, copy button, segmented choices, toggles and pills, and
// the standard frame around a loaded report.

import { AlertTriangle, Check, Copy, LoaderCircle, RefreshCw, Search, X } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useHostServices } from "../backend/HostServicesContext";
import type { JsonValue } from "../backend/types";
import type { ViewLoad } from "./useViewLoader";

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** Local clock time of a moment in milliseconds. */
export function updatedText(at: number): string {
  const date = new Date(at);
  return `Updated ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}:${twoDigits(date.getSeconds())}`;
}

export interface ViewHeaderProps {
  title: string;
  tools?: ReactNode;
  updatedAt: number | undefined;
  loading: boolean;
  onRefresh: () => void;
}

export function ViewHeader({ title, tools, updatedAt, loading, onRefresh }: ViewHeaderProps) {
  return (
    <header className="view-header">
      <h2>{title}</h2>
      {tools !== undefined && <div className="view-tools">{tools}</div>}
      <span className="view-updated">{updatedAt === undefined ? "" : updatedText(updatedAt)}</span>
      <button type="button" className="icon-button" aria-label="Refresh" title="Refresh" onClick={onRefresh}>
        <RefreshCw aria-hidden="true" size={15} className={loading ? "spinning" : undefined} />
      </button>
    </header>
  );
}

export function ErrorBox({ message, onRetry }: { message: string; onRetry?: () => void }) {
  return (
    <div className="error-box critical view-error" role="alert">
      <AlertTriangle aria-hidden="true" size={16} />
      <span className="view-error-text">{message}</span>
      {onRetry !== undefined && (
        <button type="button" className="small" onClick={onRetry}>
          Retry
        </button>
      )}
    </div>
  );
}

export function LoadingLine({ label = "Loading…" }: { label?: string }) {
  return (
    <p className="loading-line" role="status">
      <LoaderCircle aria-hidden="true" size={15} className="spinning" />
      {label}
    </p>
  );
}

export interface FilterBoxProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
}

/** A filter field; Escape clears a non-empty filter and goes no further. */
export function FilterBox({ value, onChange, placeholder }: FilterBoxProps) {
  return (
    // The field is as wide as its placeholder, so the hint is read whole.
    <label className="filter-box" style={{ "--placeholder-length": placeholder.length } as CSSProperties}>
      <Search aria-hidden="true" size={14} />
      <input
        type="search"
        value={value}
        placeholder={placeholder}
        aria-label={placeholder}
        onChange={(event) => {
          onChange(event.target.value);
        }}
        onKeyDown={(event) => {
          if (event.key === "Escape" && value !== "") {
            event.preventDefault();
            event.stopPropagation();
            onChange("");
          }
        }}
      />
      {value !== "" && (
        <button
          type="button"
          className="icon-button"
          aria-label="Clear filter"
          title="Clear filter"
          onClick={() => {
            onChange("");
          }}
        >
          <X aria-hidden="true" size={13} />
        </button>
      )}
    </label>
  );
}

const COPIED_MILLISECONDS = 1500;

/** Copies its text; shows "Copied" for a moment. A refused clipboard is ignored. */
export function CopyButton({ text, label = "Copy SQL" }: { text: string; label?: string }) {
  const { copyText } = useHostServices();
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(
    () => () => {
      window.clearTimeout(timer.current);
    },
    [],
  );
  return (
    <button
      type="button"
      className="small copy-button"
      onClick={(event) => {
        // The button often sits in a row that opens on click.
        event.stopPropagation();
        copyText(text).then(
          () => {
            setCopied(true);
            window.clearTimeout(timer.current);
            timer.current = window.setTimeout(() => {
              setCopied(false);
            }, COPIED_MILLISECONDS);
          },
          () => undefined,
        );
      }}
    >
      {copied ? <Check aria-hidden="true" size={13} /> : <Copy aria-hidden="true" size={13} />}
      {copied ? "Copied" : label}
    </button>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: string;
}

/** A row of mutually exclusive choices. */
export function Segmented<T extends string>({
  choices,
  value,
  onChange,
  label,
}: {
  choices: readonly Choice<T>[];
  value: T;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {choices.map((choice) => (
        <button
          key={choice.value}
          type="button"
          aria-pressed={choice.value === value}
          onClick={() => {
            onChange(choice.value);
          }}
        >
          {choice.label}
        </button>
      ))}
    </div>
  );
}

/** A labelled on/off switch. */
export function Toggle({ label, checked, onChange }: { label: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label className="toggle">
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        onChange={(event) => {
          onChange(event.target.checked);
        }}
      />
      {label}
    </label>
  );
}

export type PillTone = "good" | "info" | "warning" | "critical" | "muted";

export function Pill({ tone = "muted", children, className }: { tone?: PillTone; children: ReactNode; className?: string }) {
  return <span className={["pill", tone, className].filter(Boolean).join(" ")}>{children}</span>;
}

export interface ViewFrameProps {
  load: ViewLoad;
  /** The header; absent for screens that have none (the overviews). */
  header?: { title: string; tools?: ReactNode };
  children: (report: JsonValue) => ReactNode;
}

/**
 * The standard frame: before the first report the error box or the loading
 * line; then the header, the error of a failed reload above the content, and
 * the content.
 */
export function ViewFrame({ load, header, children }: ViewFrameProps) {
  const { report, error, loading, updatedAt, reload } = load;
  if (report === undefined) {
    return error !== undefined ? <ErrorBox message={error} onRetry={reload} /> : <LoadingLine />;
  }
  return (
    <div className="view">
      {header !== undefined && (
        <ViewHeader title={header.title} tools={header.tools} updatedAt={updatedAt} loading={loading} onRefresh={reload} />
      )}
      {error !== undefined && <ErrorBox message={error} onRetry={reload} />}
      {children(report)}
    </div>
  );
}

/** A panel with a heading, an optional note or link beside it, and its content. */
export function Panel({
  title,
  count,
  note,
  aside,
  className,
  children,
}: {
  title: string;
  count?: number;
  note?: string;
  aside?: ReactNode;
  className?: string;
  children: ReactNode;
}) {
  return (
    <section className={["panel", className].filter(Boolean).join(" ")} aria-label={title.trim()}>
      <header className="panel-header">
        <h2>
          {title}
          {count !== undefined && <span className="count">{count.toLocaleString("en-US")}</span>}
        </h2>
        {note !== undefined && <span className="note">{note}</span>}
        {aside}
      </header>
      {children}
    </section>
  );
}
