// Display helpers the engine screens share beyond the common formats.

/** "12.3 MB" as the number and its unit, for a big value with a smaller unit. */
export function splitUnit(text: string): { value: string; unit?: string } {
  const blank = text.lastIndexOf(" ");
  return blank < 0 ? { value: text } : { value: text.slice(0, blank), unit: text.slice(blank + 1) };
}
