// How the sidebar arranges the saved connections: sorted by their order field,
// in sections by environment or by the user's group names.

import type { ConnectionConfig, Environment } from "../backend/types";
import { environmentLabels } from "../format/format";

export type GroupBy = "environment" | "group";

/** The stored grouping choice; anything but "group" means by environment. */
export function readGroupBy(text: string | null): GroupBy {
  return text === "group" ? "group" : "environment";
}

/** Sections by environment come in this order: the servers that matter most first. */
export const ENVIRONMENT_SECTION_ORDER: readonly Environment[] = ["production", "staging", "development", "local"];

/** Ascending by order (absent counts as 0); equal orders keep the list order. */
export function sortByOrder<T extends Pick<ConnectionConfig, "order">>(list: readonly T[]): T[] {
  // Array.prototype.sort is stable, which keeps ties in list order.
  return [...list].sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
}

export interface ConnectionSection {
  /** The environment, or the group name ("" for ungrouped connections). */
  key: string;
  title: string;
  /** Set for sections by environment, whose heading carries the environment's colour. */
  environment?: Environment;
  connections: ConnectionConfig[];
}

const groupName = (config: ConnectionConfig) => config.group ?? "";

/** The non-empty sections of the sorted list, by environment or by group in first-appearance order. */
export function connectionSections(list: readonly ConnectionConfig[], groupBy: GroupBy): ConnectionSection[] {
  const sorted = sortByOrder(list);
  if (groupBy === "environment") {
    return ENVIRONMENT_SECTION_ORDER.map((environment) => ({
      key: environment,
      title: environmentLabels[environment],
      environment,
      connections: sorted.filter((config) => config.environment === environment),
    })).filter((section) => section.connections.length > 0);
  }
  const names = [...new Set(sorted.map(groupName))];
  return names.map((name) => ({
    key: name,
    title: name === "" ? "Ungrouped" : name,
    connections: sorted.filter((config) => groupName(config) === name),
  }));
}
