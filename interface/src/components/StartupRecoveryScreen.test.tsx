import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { BackupStatus, BackupSummary } from "../backend/types";
import { MemoryStorage } from "../testing/MemoryStorage";
import { fakeBackendClient, sentCommands, type CommandAnswers } from "../testing/fakeClient";
import { StartupBoundary } from "./StartupBoundary";
import { StartupRecoveryScreen } from "./StartupRecoveryScreen";

const backup = (id: string, source_version: string | null): BackupSummary => ({
  id,
  created_at: Date.UTC(2025, 2, 4, 9, 30),
  source_version,
  reason: "manual",
  bytes: 2048,
  compatible_0_5: true,
});

const status = (fields: Partial<BackupStatus> = {}): BackupStatus => ({
  backups: [],
  unavailable: 0,
  pending: false,
  can_cancel: false,
  ...fields,
});

function showScreen(answers: CommandAnswers, canRollback = false) {
  const { client, call } = fakeBackendClient(answers);
  const restart = vi.fn(() => Promise.resolve());
  const onTryAgain = vi.fn();
  const storage = new MemoryStorage({ "tavolk.group-by": "group", "tavolk.recovery.generation": "t1" });
  render(
    <StartupRecoveryScreen
      message="Settings restore could not be completed"
      canRollback={canRollback}
      client={client}
      storage={storage}
      restart={restart}
      onTryAgain={onTryAgain}
    />,
  );
  return { call, restart, onTryAgain };
}

const buttonNames = () => screen.getAllByRole("button").map((button) => button.textContent);
const when = (value: unknown) => () => Promise.resolve(value);

describe("StartupRecoveryScreen", () => {
  it.each<[string, BackupStatus, boolean, string[]]>([
    ["nothing to offer", status(), false, ["Try again"]],
    ["a restore that can be rolled back", status(), true, ["Try again", "Return to previous settings and restart"]],
    ["a queued restore", status({ can_cancel: true }), false, ["Try again", "Cancel queued restore"]],
    [
      "backups",
      status({ backups: [backup("b1", "0.4.2")] }),
      false,
      ["Try again", "Recover selected backup and restart"],
    ],
  ])("offers the right buttons for %s", async (_case, answer, canRollback, names) => {
    showScreen({ settings_backup_status: when(answer) }, canRollback);
    await screen.findByText("Tavolk has kept the saved files and backups. Connections stay closed until recovery finishes.");
    await waitFor(() => {
      expect(buttonNames()).toEqual(names);
    });
  });

  it("lists backups by local time and version, and counts the invalid ones", async () => {
    showScreen({
      settings_backup_status: when(status({ backups: [backup("b1", "0.4.2"), backup("b2", null)], unavailable: 2 })),
    });
    const created = new Date(Date.UTC(2025, 2, 4, 9, 30)).toLocaleString();
    expect(await screen.findByRole("radio", { name: `${created} · 0.4.2` })).toHaveProperty("name", "recovery-backup");
    expect(screen.getByRole("radio", { name: `${created} · Before version tracking` })).toBeTruthy();
    expect(screen.getByText("2 invalid backup(s) are retained but cannot be restored.")).toBeTruthy();
  });

  it("shows a failure to read the backups in place of the start-up failure", async () => {
    showScreen({ settings_backup_status: () => rejectAsCommand("Backups folder is unreadable") });
    await waitFor(() => {
      expect(screen.getByRole("alert").textContent).toBe("Backups folder is unreadable");
    });
  });

  it("recovers the chosen backup with the current interface state, then restarts", async () => {
    const { call, restart } = showScreen({
      settings_backup_status: when(status({ backups: [backup("b1", "0.4.2"), backup("b2", "0.4.3")] })),
    });
    const recover = await screen.findByRole("button", { name: "Recover selected backup and restart" });
    expect(recover).toHaveProperty("disabled", true);
    await userEvent.click(screen.getByRole("radio", { name: /0\.4\.3/ }));
    await userEvent.click(recover);
    await waitFor(() => {
      expect(restart).toHaveBeenCalledTimes(1);
    });
    expect(call).toHaveBeenCalledWith("recover_startup_settings", {
      id: "b2",
      ui: { values: { "tavolk.group-by": "group" } },
    });
    // The program is going away: nothing may be pressed meanwhile.
    expect(screen.getAllByRole("button").every((button) => button.hasAttribute("disabled"))).toBe(true);
  });

  it.each<[string, string, boolean]>([
    ["Return to previous settings and restart", "rollback_settings_restore", true],
    ["Cancel queued restore", "cancel_settings_restore", false],
  ])("after a failed %s shows the failure and enables the buttons again", async (button, command, canRollback) => {
    const { restart, onTryAgain } = showScreen(
      {
        settings_backup_status: when(status({ can_cancel: true })),
        [command]: () => rejectAsCommand("An active restore must finish or roll back"),
      },
      canRollback,
    );
    await userEvent.click(await screen.findByRole("button", { name: button }));
    await waitFor(() => {
      expect(screen.getByRole("alert").textContent).toBe("An active restore must finish or roll back");
    });
    expect(screen.getAllByRole("button").some((element) => element.hasAttribute("disabled"))).toBe(false);
    expect(restart).not.toHaveBeenCalled();
    expect(onTryAgain).not.toHaveBeenCalled();
  });

  it.each<[string, string, "restart" | "onTryAgain", boolean]>([
    ["Return to previous settings and restart", "rollback_settings_restore", "restart", true],
    ["Cancel queued restore", "cancel_settings_restore", "onTryAgain", false],
    ["Try again", "settings_backup_status", "onTryAgain", false],
  ])("%s sends %s, then calls %s", async (button, command, next, canRollback) => {
    const shown = showScreen({ settings_backup_status: when(status({ can_cancel: true })) }, canRollback);
    await userEvent.click(await screen.findByRole("button", { name: button }));
    await waitFor(() => {
      expect(shown[next]).toHaveBeenCalledTimes(1);
    });
    expect(sentCommands(shown.call).at(-1)).toBe(command);
  });
});

describe("StartupBoundary", () => {
  it("draws the fallback with the failure's message when drawing fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Broken(): never {
      throw new Error("Cannot read the connection list");
    }
    render(
      <StartupBoundary fallback={(message) => <p role="alert">{message}</p>}>
        <Broken />
      </StartupBoundary>,
    );
    expect(screen.getByRole("alert").textContent).toBe("Cannot read the connection list");
  });
});
