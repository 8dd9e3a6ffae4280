// The clipboard module: built as a separate file and imported on first use,
// and only inside the host; a plain browser uses its own clipboard instead.

import { HostCommand, callHostCommand } from "./hostCommands";

/** Writes text to the system clipboard, optionally on behalf of a window label. */
export async function writeText(text: string, label?: string): Promise<void> {
  const args: Record<string, unknown> = { text };
  if (label !== undefined) args["label"] = label;
  await callHostCommand(HostCommand.clipboardWriteText, args);
}

/** Reads the system clipboard's text. */
export async function readText(): Promise<string> {
  const text = await callHostCommand(HostCommand.clipboardReadText);
  return typeof text === "string" ? text : "";
}
