import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import { registerRowTexts } from "../frame/tableCells";
import { menuContext } from "../testing/menuContext";
import { connection, renderFrame, sessionOf } from "../testing/renderFrame";
import { ContextMenuLayer } from "./ContextMenu";

const menuItems = () =>
  within(screen.getByRole("menu", { name: "Context menu" }))
    .getAllByRole("menuitem")
    .map((item) => `${item.textContent}${item.hasAttribute("disabled") ? " (disabled)" : ""}`);

describe("the connection menu", () => {
  it("opens on Shift+F10 for a sidebar entry, focuses its first item and gives focus back on Escape", async () => {
    let connects = 0;
    renderFrame({
      list_connections: () => Promise.resolve([connection("notes", { engine: "sqlite", path: "~/data/notes.db" })]),
      connect: () => {
        connects += 1;
        return new Promise(() => undefined);
      },
    });
    // The launch connects this local connection and redraws its entry: take the entry (and
    // give it the focus) only once that has happened, or the key reaches a stale element.
    await waitFor(() => {
      expect(connects).toBe(1);
    });
    const entry = await screen.findByRole("button", { name: /^SQLite notes/ });
    await waitFor(() => {
      entry.focus();
      expect(document.activeElement).toBe(entry);
    });
    fireEvent.keyDown(entry, { key: "F10", shiftKey: true });
    const menu = await screen.findByRole("menu", { name: "Context menu" });
    // The launch connects this local connection, so it is still connecting.
    expect(menuItems()).toEqual([
      "Open connection",
      "Edit connection… (disabled)",
      "Connecting… (disabled)",
      "Copy connection name",
      "Copy file path",
    ]);
    await waitFor(() => {
      expect(document.activeElement?.textContent).toBe("Open connection");
    });
    fireEvent.keyDown(menu, { key: "ArrowUp" });
    expect(document.activeElement?.textContent).toBe("Copy file path");
    fireEvent.keyDown(menu, { key: "Home" });
    expect(document.activeElement?.textContent).toBe("Open connection");
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(entry);
  });

  it("shows a failing item's message beside the menu", async () => {
    renderFrame({
      list_connections: () => Promise.resolve([connection("db", { environment: "production" })]),
      connect: () => Promise.resolve(sessionOf("db")),
      disconnect: () => rejectAsCommand("not connected: db"),
    });
    fireEvent.click(await screen.findByRole("button", { name: /^PostgreSQL db/ }));
    await screen.findByText("PostgreSQL 15.4");
    fireEvent.contextMenu(screen.getByRole("heading", { name: "db", level: 1 }), { clientX: 50, clientY: 60 });
    fireEvent.click(screen.getByRole("menuitem", { name: "Disconnect" }));
    expect((await screen.findByRole("alert")).textContent).toBe("not connected: db");
  });

  it("offers the page actions elsewhere, with Refresh view disabled on the settings screen", async () => {
    const context = menuContext({ screen: "settings" });
    render(
      <>
        <p>plain text</p>
        <ContextMenuLayer context={context} closeKey="" />
      </>,
    );
    fireEvent.contextMenu(screen.getByText("plain text"), { clientX: 10, clientY: 10 });
    expect(menuItems()).toEqual(["Refresh view (disabled)", "New connection…", "Search…", "Dashboard", "Settings"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Search…" }));
    expect(screen.queryByRole("menu")).toBeNull();
    await waitFor(() => {
      expect(context.openPalette).toHaveBeenCalledTimes(1);
    });
  });

  it("copies a table cell and a row with tabs and line breaks made blanks", async () => {
    const context = menuContext();
    render(
      <>
        <table>
          <tbody>
            <tr>
              <td>{"a\tb"}</td>
              <td>{"two\nlines"}</td>
            </tr>
          </tbody>
        </table>
        <ContextMenuLayer context={context} closeKey="" />
      </>,
    );
    fireEvent.contextMenu(screen.getByText("two lines", { normalizer: (text) => text.replace(/\s+/g, " ") }));
    expect(menuItems()).toEqual(["Copy cell", "Copy row"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Copy row" }));
    await waitFor(() => {
      expect(context.copyText).toHaveBeenCalledWith("a b\ttwo lines");
    });
  });
});

describe("the cell menu of a grid drawn with ARIA roles", () => {
  function grid(registered: readonly string[] | null) {
    const context = menuContext();
    render(
      <>
        <div role="table">
          <div
            role="row"
            ref={(element) => {
              if (element !== null && registered !== null) registerRowTexts(element, () => registered);
            }}
          >
            <div role="rowheader">7</div>
            <div role="cell">first</div>
            <div role="cell">{"x\ty"}</div>
          </div>
        </div>
        <div role="cell">outside</div>
        <ContextMenuLayer context={context} closeKey="" />
      </>,
    );
    return context;
  }

  it.each<[string, readonly string[] | null, string]>([
    ["the row's drawn cells", null, "7\tfirst\tx y"],
    ["the whole row its grid registered, drawn or not", ["first", "x\ty", "NULL", "far right"], "first\tx y\tNULL\tfar right"],
  ])("copies a cell and %s as the row", async (_name, registered, row) => {
    const context = grid(registered);
    fireEvent.contextMenu(screen.getByText("first"));
    expect(menuItems()).toEqual(["Copy cell", "Copy row"]);
    fireEvent.click(screen.getByRole("menuitem", { name: "Copy cell" }));
    await waitFor(() => {
      expect(context.copyText).toHaveBeenCalledWith("first");
    });
    fireEvent.contextMenu(screen.getByText("first"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Copy row" }));
    await waitFor(() => {
      expect(context.copyText).toHaveBeenLastCalledWith(row);
    });
  });

  it("offers Copy row disabled for a cell outside any row", () => {
    grid(null);
    fireEvent.contextMenu(screen.getByText("outside"));
    expect(menuItems()).toEqual(["Copy cell", "Copy row (disabled)"]);
  });
});

describe("the field menu", () => {
  function field(type: string, value: string, start: number, end: number) {
    const context = menuContext();
    render(
      <>
        <input type={type} aria-label="field" defaultValue={value} />
        <ContextMenuLayer context={context} closeKey="" />
      </>,
    );
    const input = screen.getByLabelText<HTMLInputElement>("field");
    input.focus();
    input.setSelectionRange(start, end);
    return { input, context };
  }

  it("disables Cut and Copy in a password field", () => {
    const { input } = field("password", "secret", 0, 6);
    fireEvent.keyDown(input, { key: "ContextMenu" });
    const items = menuItems();
    expect(items).toContain("CutCtrl+X (disabled)");
    expect(items).toContain("CopyCtrl+C (disabled)");
    expect(items).toContain("PasteCtrl+V");
    expect(items).toContain("Select allCtrl+A");
  });

  it("copies the selected text of a text field", async () => {
    const { input, context } = field("text", "select 1 from t", 0, 8);
    fireEvent.contextMenu(input, { clientX: 5, clientY: 5 });
    expect(menuItems()).toContain("CutCtrl+X");
    fireEvent.click(screen.getByRole("menuitem", { name: /^Copy/ }));
    await waitFor(() => {
      expect(context.copyText).toHaveBeenCalledWith("select 1");
    });
  });

  it("pastes over the selection and tells the page the value changed", async () => {
    const { input } = field("text", "select 1", 7, 8);
    const onInput = vi.fn();
    input.addEventListener("input", onInput);
    fireEvent.contextMenu(input, { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByRole("menuitem", { name: /^Paste/ }));
    await waitFor(() => {
      expect(input.value).toBe("select pasted");
    });
    expect(onInput).toHaveBeenCalled();
    expect(input.selectionStart).toBe(13);
  });

  it("refuses to act on a field that changed after the menu opened", async () => {
    const { input } = field("text", "abc", 0, 3);
    fireEvent.contextMenu(input, { clientX: 5, clientY: 5 });
    act(() => {
      input.value = "abcd";
    });
    fireEvent.click(screen.getByRole("menuitem", { name: /^Copy/ }));
    expect((await screen.findByRole("alert")).textContent).toBe("The field changed. Open its menu again.");
  });
});
