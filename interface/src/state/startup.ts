// The start-up handshake with the back end: the profile is prepared (and a
// restored interface state handed over) before anything is drawn.

import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import {
  StorageKey,
  applyRestoredInterfaceState,
  collectInterfaceState,
  readStoredText,
  writeStoredText,
} from "./localState";

export type StartupOutcome =
  | { kind: "ready"; canRollback: boolean }
  | { kind: "recovery"; message: string; canRollback: boolean };

export interface StartupContext {
  client: Pick<BackendClient, "initializeSettings" | "confirmSettingsRestore">;
  inHost: boolean;
  storage: Storage;
}

/**
 * Runs the handshake once. Outside the host there is no profile to prepare.
 * Never rejects: every failure becomes the recovery outcome with its message,
 * and with whether the received restore could still be rolled back.
 */
export async function startInterface({ client, inHost, storage }: StartupContext): Promise<StartupOutcome> {
  if (!inHost) return { kind: "ready", canRollback: false };
  let canRollback = false;
  try {
    const generation = readStoredText(storage, StorageKey.recoveryGeneration);
    const restored = await client.initializeSettings(collectInterfaceState(storage), generation);
    if (restored) {
      canRollback = restored.can_rollback;
      applyRestoredInterfaceState(restored.values, storage);
      writeStoredText(storage, StorageKey.recoveryGeneration, restored.token);
      await client.confirmSettingsRestore(restored.token, collectInterfaceState(storage));
    }
    return { kind: "ready", canRollback };
  } catch (failure) {
    return { kind: "recovery", message: errorMessage(failure), canRollback };
  }
}
