import { vi } from "vitest";
import { createBackendClient } from "../backend/BackendClient";
import type { CommandArgs } from "../backend/bridge";

export type CommandAnswers = Record<string, (args: CommandArgs) => Promise<unknown>>;

/**
 * A BackendClient whose commands are answered by the given functions; any
 * other command resolves to null. call records every command sent.
 */
export function fakeBackendClient(answers: CommandAnswers = {}) {
  const call = vi.fn((name: string, args: CommandArgs) => answers[name]?.(args) ?? Promise.resolve(null));
  return { client: createBackendClient(call), call };
}

/** The names of the commands sent, in order. */
export function sentCommands(call: ReturnType<typeof fakeBackendClient>["call"]): string[] {
  return call.mock.calls.map(([name]) => name);
}
