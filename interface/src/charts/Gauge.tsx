import type { ReactNode } from "react";
import { formatNumber } from "../format/format";
import { GAUGE_LENGTH, GAUGE_PATH, gaugeArcs } from "./geometry";

export interface GaugePart {
  label: string;
  value: number;
  colour: string;
}

export interface GaugeProps {
  parts: readonly GaugePart[];
  maximum: number;
  centre: ReactNode;
  caption: string;
}

/** A half-circle gauge of parts laid end to end, with its centre figure, caption and legend. */
export function Gauge({ parts, maximum, centre, caption }: GaugeProps) {
  const arcs = gaugeArcs(
    parts.map((part) => part.value),
    maximum,
  );
  return (
    <figure className="gauge" role="img" aria-label={caption}>
      <div className="gauge-dial">
        <svg viewBox="0 0 200 108" aria-hidden="true">
          <path className="chart-track" d={GAUGE_PATH} fill="none" stroke="var(--chart-mark)" strokeWidth={14} strokeLinecap="round" />
          {arcs.map((arc, index) =>
            arc.length > 0 ? (
              <path
                key={parts[index]?.label ?? index}
                d={GAUGE_PATH}
                fill="none"
                pathLength={GAUGE_LENGTH}
                stroke={parts[index]?.colour}
                strokeWidth={14}
                strokeLinecap={arc.round ? "round" : "butt"}
                strokeDasharray={`${arc.length} ${GAUGE_LENGTH * 2}`}
                strokeDashoffset={-arc.start}
              />
            ) : null,
          )}
        </svg>
        <figcaption className="gauge-centre">
          {centre}
          <span className="gauge-caption">{caption}</span>
        </figcaption>
      </div>
      <ul className="chart-key">
        {parts.map((part) => (
          <li key={part.label}>
            <span className="chart-swatch" style={{ background: part.colour }} />
            {part.label} <strong>{formatNumber(part.value)}</strong>
          </li>
        ))}
      </ul>
    </figure>
  );
}
