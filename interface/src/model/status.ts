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

// How the engines and their drivers say that an open session's connection to
// its server is gone (ended by the server, the network or an administrator),
// as opposed to a request that failed on a live connection.
const LOST_CONNECTION: readonly RegExp[] = [
  /^not connected: /,
  /\bno connection to the server\b/i,
  /\bserver closed the connection\b/i,
  /\bterminating connection due to\b/i,
  /\bcould not (receive|send) data (from|to) server\b/i,
  /\bconnection to (the )?server (was )?lost\b/i,
  /\blost (the )?connection to\b/i,
  /\bserver has gone away\b/i,
  /\bconnection (was )?(closed|reset) by (the )?(peer|server)\b/i,
  /\bSSL connection has been closed unexpectedly\b/i,
  /\bSSL SYSCALL error: EOF detected\b/i,
  // A session whose connection could not be opened again: still not a live session.
  /^connection to server at .* failed\b/i,
];

/** Whether a failure of a view's request says the session's connection to the server is gone. */
export function connectionWasLost(message: string): boolean {
  return LOST_CONNECTION.some((pattern) => pattern.test(message));
}
