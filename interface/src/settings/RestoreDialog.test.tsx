import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BackupSummary } from "../backend/types";
import { RestoreDialog } from "./RestoreDialog";

const backup: BackupSummary = {
  id: "b1",
  created_at: Date.UTC(2025, 2, 4, 9, 30),
  source_version: "1.0.0",
  reason: "manual",
  bytes: 2048,
  compatible_0_5: true,
};

const globalKeys = vi.fn();
afterEach(() => {
  document.removeEventListener("keydown", globalKeys);
  globalKeys.mockReset();
});

function showDialog(onRestore = () => Promise.resolve()) {
  const onClose = vi.fn();
  document.addEventListener("keydown", globalKeys);
  render(
    <>
      <button type="button">Opener</button>
      <RestoreDialog backup={backup} onRestore={onRestore} onClose={onClose} />
    </>,
  );
  return { onClose };
}

describe("RestoreDialog", () => {
  it("focuses Cancel, wraps Tab among its buttons and closes on Escape", async () => {
    const { onClose } = showDialog();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    await userEvent.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Restore and restart" }));
    await userEvent.tab();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close restore dialog" }));
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Restore and restart" }));
    await userEvent.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledOnce();
    // Tab and Escape were the dialog's alone.
    const heard = globalKeys.mock.calls.map(([event]) => (event as KeyboardEvent).key);
    expect(heard.filter((key) => key === "Tab" || key === "Escape")).toEqual([]);
  });

  it("withholds keys pressed with Ctrl or Command from every other handler", async () => {
    showDialog();
    await userEvent.keyboard("{Control>}k{/Control}{Meta>}n{/Meta}");
    expect(globalKeys).not.toHaveBeenCalled();
  });

  it("ignores Escape and disables every button while the restore is prepared", async () => {
    let finish: () => void = () => undefined;
    const { onClose } = showDialog(() => new Promise<void>((resolve) => (finish = resolve)));
    await userEvent.click(screen.getByRole("button", { name: "Restore and restart" }));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Preparing restore…" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Cancel" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Close restore dialog" }).disabled).toBe(true);
    await userEvent.keyboard("{Escape}");
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop") as Element);
    expect(onClose).not.toHaveBeenCalled();
    // Focus stays inside the dialog while its buttons are disabled.
    await userEvent.tab();
    expect(screen.getByRole("dialog", { name: "Restore settings backup?" }).contains(document.activeElement)).toBe(true);
    finish();
    await vi.waitFor(() => {
      expect(onClose).toHaveBeenCalledOnce();
    });
  });
});
