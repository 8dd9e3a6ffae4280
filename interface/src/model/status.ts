// The live state of a saved connection as every list shows it.

import type { SessionInfo } from "../backend/types";

export type ConnectionStatus = "connected" | "connecting" | "error";

/** "connected" with a session, else "connecting" while a connect runs, else "error" after a failed one. */
export function connectionStatus(
  id: string,
  sessions: Readonly<Record<string, SessionInfo>>,
  connecting: Readonly<Record<string, boolean>>,
  errors: Readonly<Record<string, string>>,
): ConnectionStatus | undefined {
  if (sessions[id] !== undefined) return "connected";
  if (connecting[id] === true) return "connecting";
  const error = errors[id];
  return error !== undefined && error !== "" ? "error" : undefined;
}
