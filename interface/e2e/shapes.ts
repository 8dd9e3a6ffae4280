// The shape of a JSON value, compared field by field: the demo's captured
// reports must keep the shape of the real engines' answers.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

const kind = (value: Json): string => (value === null ? "null" : Array.isArray(value) ? "array" : typeof value);

function kindDifference(demo: Json, real: Json, path: string): string[] {
  if (demo === null || real === null || kind(demo) === kind(real)) return [];
  return [`${path === "" ? "." : path}: demo ${kind(demo)}, real ${kind(real)}`];
}

/**
 * The differences between two values' shapes, each as "path: what".
 * - Scalars match by type (string, number, boolean); null matches anything, as a nullable field may be null.
 * - Objects must have the same field names, compared recursively.
 * - Fields named in `opaque` hold the server's own data (a database's documents): only their kind is compared.
 * - Arrays match when either is empty; otherwise every demo element must have the shape of some real
 *   element (a report's rows share one shape; a pair list's entries share theirs). An element that
 *   matches none is reported against the real array's first element.
 */
export function shapeDifferences(demo: Json, real: Json, opaque: ReadonlySet<string> = new Set(), path = ""): string[] {
  if (demo === null || real === null) return [];
  const demoKind = kind(demo);
  const different = kindDifference(demo, real, path);
  if (different.length > 0) return different;
  if (Array.isArray(demo) && Array.isArray(real)) {
    if (demo.length === 0 || real.length === 0) return [];
    const differences: string[] = [];
    demo.forEach((element, index) => {
      if (real.some((candidate) => shapeDifferences(element, candidate, opaque).length === 0)) return;
      differences.push(...shapeDifferences(element, real[0] ?? null, opaque, `${path}[${index}]`));
    });
    return differences;
  }
  if (demoKind === "object") {
    const demoObject = demo as Record<string, Json>;
    const realObject = real as Record<string, Json>;
    const differences: string[] = [];
    for (const key of Object.keys(realObject)) {
      if (!Object.hasOwn(demoObject, key)) differences.push(`${path}.${key}: missing in demo`);
    }
    for (const key of Object.keys(demoObject)) {
      if (!Object.hasOwn(realObject, key)) differences.push(`${path}.${key}: not in the real report`);
      else if (opaque.has(key)) differences.push(...kindDifference(demoObject[key] ?? null, realObject[key] ?? null, `${path}.${key}`));
      else differences.push(...shapeDifferences(demoObject[key] ?? null, realObject[key] ?? null, opaque, `${path}.${key}`));
    }
    return differences;
  }
  return [];
}
