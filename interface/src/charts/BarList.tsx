import type { ReactNode } from "react";
import { barPercent, barScale } from "./geometry";

export interface BarItem {
  key: string;
  label: ReactNode;
  value: number;
  hint?: string;
  accent?: boolean;
  onClick?: () => void;
}

/** Labelled rows with a bar each, scaled to the largest value. */
export function BarList({ items, format }: { items: readonly BarItem[]; format: (value: number) => string }) {
  const scale = barScale(items.map((item) => item.value));
  return (
    <ul className="bar-list">
      {items.map((item) => {
        const body = (
          <>
            <span className="bar-label">{item.label}</span>
            <span className="bar-track">
              <span
                className={item.accent === true ? "bar-fill accent" : "bar-fill"}
                style={{ width: `${barPercent(item.value, scale)}%` }}
              />
            </span>
            <span className="bar-value">{format(item.value)}</span>
          </>
        );
        return (
          <li key={item.key} title={item.hint}>
            {item.onClick === undefined ? (
              <div className="bar-row">{body}</div>
            ) : (
              <button type="button" className="bar-row" onClick={item.onClick}>
                {body}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
