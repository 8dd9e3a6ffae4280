import type { ReactNode } from "react";
import { BigValue } from "../charts/BigValue";
import { Sparkline } from "../components/Sparkline";
import type { Value } from "../charts/geometry";

export type KpiTone = "warning" | "critical" | undefined;

export interface KpiCardProps {
  label: string;
  /** A link after the label, such as "Locks →". */
  link?: { label: string; onClick: () => void } | undefined;
  value: string;
  unit?: string | undefined;
  sparkline?: { values: readonly Value[]; colour?: string | undefined } | undefined;
  sub?: ReactNode;
  tone?: KpiTone;
}

export function KpiRow({ children }: { children: ReactNode }) {
  return <div className="kpi-row">{children}</div>;
}

/**
 * A key figure: label, big value, optional sparkline and sub line, in its tone.
 * A group, not a region: a view's figures are no landmarks of their own, and a
 * figure may share its name with the panel that shows it in full.
 */
export function KpiCard({ label, link, value, unit, sparkline, sub, tone }: KpiCardProps) {
  return (
    <div className={["kpi-card", tone].filter(Boolean).join(" ")} role="group" aria-label={label}>
      <div className="kpi-label">
        <span>{label}</span>
        {link !== undefined && (
          <button type="button" className="link-button" onClick={link.onClick}>
            {link.label}
          </button>
        )}
      </div>
      <BigValue value={value} unit={unit} />
      {sparkline !== undefined && (
        <Sparkline values={sparkline.values} {...(sparkline.colour === undefined ? {} : { colour: sparkline.colour })} />
      )}
      {sub !== undefined && <div className="kpi-sub">{sub}</div>}
    </div>
  );
}

/** The facts line under an overview: label and value pairs. */
export function FactsRow({ facts }: { facts: readonly { label: string; value: ReactNode; mono?: boolean }[] }) {
  return (
    <dl className="facts-row">
      {facts.map((fact) => (
        <div key={fact.label}>
          <dt>{fact.label}</dt>
          <dd className={fact.mono === true ? "mono" : undefined}>{fact.value}</dd>
        </div>
      ))}
    </dl>
  );
}

/** A link to another view inside a panel heading or a card, such as "Tables →". */
export function ViewLink({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button type="button" className="link-button" onClick={onClick}>
      {label}
    </button>
  );
}
