// The release notes compiled into the interface. The same document feeds the
// update feed's notes when a version is published: keep one section per
// version, newest first, each change on a line of its own beginning "- ".

import RELEASE_NOTES from "./RELEASE_NOTES.md?raw";

export interface Release {
  version: string;
  changes: string[];
}

export function parseReleaseNotes(document: string): Release[] {
  // Everything before the first section is the title and preamble.
  return document
    .split(/^(?=## )/m)
    .filter((part) => part.startsWith("## "))
    .map((part) => {
      const lines = part.slice(3).split("\n");
      return {
        version: (lines[0] ?? "").trim(),
        changes: lines.filter((line) => line.startsWith("- ")).map((line) => line.slice(2).trim()),
      };
    });
}

/** Negative when a is older than b, positive when newer, 0 when equal; unreadable positions count as equal. */
export function compareVersions(a: string, b: string): number {
  const left = a.split(".");
  const right = b.split(".");
  for (let i = 0; i < Math.max(left.length, right.length); i += 1) {
    const x = Number(left[i] ?? "0");
    const y = Number(right[i] ?? "0");
    if (Number.isNaN(x) || Number.isNaN(y) || x === y) continue;
    return Math.sign(x - y);
  }
  return 0;
}

export const RELEASES: readonly Release[] = parseReleaseNotes(RELEASE_NOTES);

/** The releases up to the running one (all of them when it is unknown), newest first. */
export function releasesUpTo(version: string | null, releases: readonly Release[] = RELEASES): Release[] {
  return releases.filter((release) => version === null || compareVersions(release.version, version) <= 0);
}
