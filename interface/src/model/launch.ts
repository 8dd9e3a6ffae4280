// Which saved connections connect by themselves when the interface starts.

import type { ConnectionConfig } from "../backend/types";
import type { AutoConnect } from "../state/interfaceSettings";

/** The ids to connect at launch, in list order: all, none, or all but production. */
export function launchConnectIds(list: readonly ConnectionConfig[], autoConnect: AutoConnect): string[] {
  return list
    .filter((config) => autoConnect === "all" || (autoConnect === "safe" && config.environment !== "production"))
    .map((config) => config.id);
}
