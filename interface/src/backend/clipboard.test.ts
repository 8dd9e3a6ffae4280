import { beforeEach, describe, expect, it, vi } from "vitest";
import { readText, writeText } from "./clipboard";
import { HostCommand, callHostCommand } from "./hostCommands";

vi.mock("./hostCommands", async (importOriginal) => ({
  ...(await importOriginal<typeof import("./hostCommands")>()),
  callHostCommand: vi.fn(),
}));

const hostCall = vi.mocked(callHostCommand);

describe("the clipboard module", () => {
  beforeEach(() => {
    hostCall.mockReset();
  });

  it.each<[string, string | undefined, Record<string, unknown>]>([
    ["without a label", undefined, { text: "select 1" }],
    ["with a label", "main", { text: "select 1", label: "main" }],
  ])("writes text %s", async (_case, label, args) => {
    hostCall.mockResolvedValue(null);
    await writeText("select 1", label);
    expect(hostCall).toHaveBeenCalledWith(HostCommand.clipboardWriteText, args);
  });

  it.each<[unknown, string]>([
    ["copied", "copied"],
    [null, ""],
  ])("reads %j as %j", async (answer, text) => {
    hostCall.mockResolvedValue(answer);
    await expect(readText()).resolves.toBe(text);
    expect(hostCall).toHaveBeenCalledWith(HostCommand.clipboardReadText);
  });
});
