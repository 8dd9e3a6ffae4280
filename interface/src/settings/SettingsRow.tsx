import type { ReactNode } from "react";

/** One preference: a bold label, a small hint and its control. */
export function SettingsRow({ label, hint, children }: { label: string; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <strong>{label}</strong>
        {hint !== undefined && <span className="settings-hint">{hint}</span>}
      </div>
      {children !== undefined && <div className="settings-control">{children}</div>}
    </div>
  );
}

export interface SegmentedOption<T> {
  value: T;
  label: string;
  icon?: ReactNode;
  /** A small picture of what the choice looks like, above its icon and label. */
  preview?: ReactNode;
}

/** A row of toggle buttons, the current one pressed. */
export function Segmented<T extends string | number | boolean>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: readonly SegmentedOption<T>[];
  value: T;
  onChange: (value: T) => void;
}) {
  return (
    <div className="segmented" role="group" aria-label={label}>
      {options.map((option) => (
        <button
          key={String(option.value)}
          type="button"
          aria-pressed={option.value === value}
          onClick={() => {
            onChange(option.value);
          }}
          className={option.preview === undefined ? undefined : "with-preview"}
        >
          {option.preview}
          <span className="segmented-label">
            {option.icon}
            {option.label}
          </span>
        </button>
      ))}
    </div>
  );
}
