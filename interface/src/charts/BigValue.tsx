export interface BigValueProps {
  value: string;
  unit?: string | undefined;
  size?: "large" | "medium";
}

/** A value text with an optional smaller unit after it. */
export function BigValue({ value, unit, size = "large" }: BigValueProps) {
  return (
    <span className={`big-value ${size}`}>
      {value}
      {unit !== undefined && unit !== "" && <span className="unit">{unit}</span>}
    </span>
  );
}
