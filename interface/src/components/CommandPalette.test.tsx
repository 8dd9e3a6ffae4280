import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { CommandPalette, type PaletteCommand } from "./CommandPalette";

function command(id: string, group: string, label: string, hint?: string): PaletteCommand {
  return { id, group, label, ...(hint === undefined ? {} : { hint }), icon: null, run: vi.fn() };
}

const commands = [
  command("go:dashboard", "Go to", "Dashboard", "⌘1"),
  command("go:settings", "Go to", "Settings", "⌘,"),
  command("connection:a", "Connections", "orders-db", "Production · db:5432"),
  command("action:refresh", "Actions", "Refresh", "⌘R"),
];

function open() {
  const onClose = vi.fn();
  render(<CommandPalette commands={commands} onClose={onClose} />);
  const palette = screen.getByRole("dialog", { name: "Search" });
  const options = () => within(palette).queryAllByRole("option");
  const highlighted = () => options().find((option) => option.getAttribute("aria-selected") === "true")?.textContent;
  return { palette, onClose, options, highlighted };
}

describe("CommandPalette", () => {
  it("lists every command with group headings and focuses the search field", () => {
    const { palette, highlighted } = open();
    expect(document.activeElement).toBe(within(palette).getByPlaceholderText("Search connections, views and actions…"));
    expect(within(palette).getByText("Connections")).toBeTruthy();
    expect(highlighted()).toBe("Dashboard⌘1");
  });

  it("moves the highlight without wrapping and back to the first when the query changes", async () => {
    const { highlighted } = open();
    await userEvent.keyboard("{ArrowUp}");
    expect(highlighted()).toBe("Dashboard⌘1");
    await userEvent.keyboard("{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}");
    expect(highlighted()).toBe("Refresh⌘R");
    await userEvent.keyboard("r");
    expect(highlighted()).toBe("Refresh⌘R");
    await userEvent.keyboard("{ArrowDown}");
    await userEvent.keyboard("e");
    expect(highlighted()).toBe("Refresh⌘R");
  });

  it("puts Dashboard first for dash and runs it on Enter after closing", async () => {
    const { options, onClose } = open();
    await userEvent.keyboard("dash");
    expect(options()[0]?.textContent).toBe("Dashboard⌘1");
    await userEvent.keyboard("{Enter}");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(commands[0]?.run).toHaveBeenCalledTimes(1);
  });

  it("says when nothing matches, and closes on Escape", async () => {
    const { palette, onClose } = open();
    await userEvent.keyboard("zzz");
    expect(within(palette).getByText("Nothing matches “zzz”.")).toBeTruthy();
    // The list is gone: the field no longer points at it.
    const field = within(palette).getByRole("combobox", { name: "Search" });
    expect([field.getAttribute("aria-controls"), field.getAttribute("aria-expanded")]).toEqual([null, "false"]);
    await userEvent.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps Tab inside, closes on Escape from anywhere in it and gives focus back to its opener", async () => {
    const onClose = vi.fn();
    const { rerender } = render(<button type="button">Opener</button>);
    const opener = screen.getByRole("button", { name: "Opener" });
    opener.focus();
    rerender(
      <>
        <button type="button">Opener</button>
        <CommandPalette commands={commands} onClose={onClose} />
      </>,
    );
    const field = screen.getByRole("combobox", { name: "Search" });
    await userEvent.tab();
    expect(document.activeElement).toBe(field);
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(field);
    // With focus fallen to the page, Escape is still the palette's.
    act(() => {
      field.blur();
    });
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    rerender(<button type="button">Opener</button>);
    expect(document.activeElement).toBe(opener);
  });
});
