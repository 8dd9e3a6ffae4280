import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { BackupStatus, BackupSummary } from "../backend/types";
import { MemoryStorage } from "../testing/MemoryStorage";
import { fakeBackendClient, sentCommands, type CommandAnswers } from "../testing/fakeClient";
import { BackupsSection } from "./BackupsSection";

const backup = (id: string, fields: Partial<BackupSummary> = {}): BackupSummary => ({
  id,
  created_at: Date.UTC(2025, 2, 4, 9, 30),
  source_version: "1.0.0",
  reason: "manual",
  bytes: 2048,
  compatible_0_5: true,
  ...fields,
});

const status = (fields: Partial<BackupStatus> = {}): BackupStatus => ({
  backups: [],
  unavailable: 0,
  pending: false,
  can_cancel: false,
  ...fields,
});

function showSection(answers: CommandAnswers, inHost = true) {
  const { client, call } = fakeBackendClient(answers);
  const restart = vi.fn(() => Promise.resolve());
  const revealFile = vi.fn(() => Promise.resolve());
  const storage = new MemoryStorage({ "tavolk.group-by": "group" });
  render(<BackupsSection client={client} storage={storage} host={{ inHost, restart, revealFile }} />);
  return { call, restart, revealFile };
}

describe("BackupsSection", () => {
  it("shows the newest five of seven, then all, with sizes rounded up to whole kilobytes", async () => {
    const backups = [
      backup("b1", { bytes: 1, reason: "before_update" }),
      backup("b2", { bytes: 1025, source_version: null }),
      ...["b3", "b4", "b5", "b6", "b7"].map((id) => backup(id)),
    ];
    showSection({ settings_backup_status: () => Promise.resolve(status({ backups })) });
    const list = await screen.findByRole("list", { name: "Local backups" });
    expect(list.querySelectorAll("li")).toHaveLength(5);
    expect(list.textContent).toContain("Before update");
    expect(list.textContent).toMatch(/v1\.0\.0 · 1 KB/);
    expect(list.textContent).toMatch(/Before version tracking · 2 KB/);
    await userEvent.click(screen.getByRole("button", { name: "Show all 7 backups" }));
    expect(list.querySelectorAll("li")).toHaveLength(7);
    await userEvent.click(screen.getByRole("button", { name: "Show recent backups" }));
    expect(list.querySelectorAll("li")).toHaveLength(5);
  });

  it("disables creating and restoring while a restore is pending, and cancels it", async () => {
    let pending = true;
    const { call } = showSection({
      settings_backup_status: () => Promise.resolve(status({ backups: [backup("b1")], pending, can_cancel: pending })),
      cancel_settings_restore: () => {
        pending = false;
        return Promise.resolve(null);
      },
    });
    await screen.findByText(/Settings restore is scheduled/);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Create backup" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Restore" }).disabled).toBe(true);
    await userEvent.click(screen.getByRole("button", { name: "Cancel restore" }));
    await waitFor(() => {
      expect(screen.getByRole<HTMLButtonElement>("button", { name: "Create backup" }).disabled).toBe(false);
    });
    expect(screen.queryByText(/Settings restore is scheduled/)).toBeNull();
    expect(sentCommands(call)).toEqual(["settings_backup_status", "cancel_settings_restore", "settings_backup_status"]);
  });

  it("creates a backup with the interface state and beforeUpdate false", async () => {
    const { call } = showSection({ settings_backup_status: () => Promise.resolve(status()) });
    await screen.findByText("No completed backups yet.");
    await userEvent.click(screen.getByRole("button", { name: "Create backup" }));
    await waitFor(() => {
      expect(sentCommands(call)).toEqual(["settings_backup_status", "create_settings_backup", "settings_backup_status"]);
    });
    expect(call.mock.calls[1]?.[1]).toEqual({ ui: { values: { "tavolk.group-by": "group" } }, beforeUpdate: false });
  });

  it("schedules a restore from the dialog, then restarts", async () => {
    const { call, restart } = showSection({
      settings_backup_status: () => Promise.resolve(status({ backups: [backup("b1")] })),
    });
    await userEvent.click(await screen.findByRole("button", { name: "Restore" }));
    await userEvent.click(screen.getByRole("button", { name: "Restore and restart" }));
    await waitFor(() => {
      expect(restart).toHaveBeenCalled();
    });
    expect(call.mock.calls[1]).toEqual(["schedule_settings_restore", { id: "b1", ui: { values: { "tavolk.group-by": "group" } } }]);
    await waitFor(() => {
      expect(screen.queryByRole("dialog")).toBeNull();
    });
  });

  it("shows a failure in the error box and reveals a backup's folder", async () => {
    const { revealFile } = showSection({
      settings_backup_status: () => Promise.resolve(status({ backups: [backup("b1")], unavailable: 2 })),
      create_settings_backup: () => rejectAsCommand("disk full"),
      settings_backup_path: () => Promise.resolve("/profile/backups/b1"),
    });
    expect(await screen.findByText(/2 backup\(s\) could not be validated/)).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Create backup" }));
    expect((await screen.findByRole("alert")).textContent).toContain("disk full");
    await userEvent.click(screen.getByRole("button", { name: "Reveal backup folder" }));
    await waitFor(() => {
      expect(revealFile).toHaveBeenCalledWith("/profile/backups/b1");
    });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("in a browser only says where backups are available", () => {
    const { call } = showSection({}, false);
    expect(screen.getByText("Backup and restore are available in the desktop app.")).toBeTruthy();
    expect(call).not.toHaveBeenCalled();
  });
});
