// Scoring of the command palette: how well a typed query matches a command.

export interface PaletteEntryText {
  group: string;
  label: string;
  hint?: string | undefined;
  keywords?: string | undefined;
}

const WORD_BOUNDARY = /[\s›·:/._-]/u;

function isSubsequence(needle: string, haystack: string): boolean {
  let at = 0;
  for (const character of needle) {
    const found = haystack.indexOf(character, at);
    if (found < 0) return false;
    at = found + character.length;
  }
  return true;
}

/**
 * 100 when the label starts with the query, 90 or 70 when it contains it
 * (90 at a word boundary), 60 or 40 when every word of the query occurs in the
 * label (60) or in the label and the other texts (40), 20 when the query's
 * letters occur in order in the label, else 0.
 */
export function paletteScore(query: string, entry: PaletteEntryText): number {
  const q = query.trim().toLowerCase();
  const label = entry.label.toLowerCase();
  const other = [entry.hint, entry.keywords, entry.group]
    .filter((text): text is string => text !== undefined)
    .join(" ")
    .toLowerCase();

  if (label.startsWith(q)) return 100;
  const at = label.indexOf(q);
  if (at > 0) return WORD_BOUNDARY.test(label.charAt(at - 1)) ? 90 : 70;

  const words = q.split(/\s+/u).filter((word) => word !== "");
  if (words.length > 0 && words.every((word) => label.includes(word) || other.includes(word))) {
    return words.every((word) => label.includes(word)) ? 60 : 40;
  }
  return isSubsequence(q.replace(/\s+/gu, ""), label) ? 20 : 0;
}

export interface PaletteMatch<T> {
  entry: T;
  /** The group heading to draw above this entry, when the group changes (empty query only). */
  heading?: string;
}

/**
 * The entries to list for a query. An empty query lists every entry in its
 * order with group headings; otherwise the matches, best first, ties in order.
 */
export function matchPalette<T extends PaletteEntryText>(query: string, entries: readonly T[]): PaletteMatch<T>[] {
  if (query.trim() === "") {
    return entries.map((entry, index) =>
      index === 0 || entries[index - 1]?.group !== entry.group ? { entry, heading: entry.group } : { entry },
    );
  }
  return entries
    .map((entry) => ({ entry, score: paletteScore(query, entry) }))
    .filter(({ score }) => score > 0)
    .sort((a, b) => b.score - a.score)
    .map(({ entry }) => ({ entry }));
}
