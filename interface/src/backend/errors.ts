// Readers of command failures. The host rejects with a CommandError object
// ({message, host_key}); the telemetry commands reject with a plain text; a
// fault inside the page rejects with an Error.

import type { CommandError, HostKey } from "./types";

/** The text to show for any failure value. */
export function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    return String(error.message);
  }
  try {
    // JSON.stringify yields undefined for undefined and functions.
    const text = JSON.stringify(error) as string | undefined;
    return text ?? String(error);
  } catch {
    return String(error);
  }
}

/** The SSH host key carried by a failure, to offer trusting it; else undefined. */
export function hostKeyOf(error: unknown): HostKey | undefined {
  if (typeof error !== "object" || error === null || !("host_key" in error)) return undefined;
  const key = error.host_key;
  return typeof key === "object" && key !== null && !Array.isArray(key) ? (key as HostKey) : undefined;
}

/** A rejection shaped like the host's failure of a program command. */
export function rejectAsCommand(message: string, hostKey: HostKey | null = null): Promise<never> {
  const failure: CommandError = { message, host_key: hostKey };
  // The host rejects with CommandError objects, not Error instances; whatever
  // stands in for it must fail the same way for errorMessage and hostKeyOf.
  // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors
  return Promise.reject(failure);
}
