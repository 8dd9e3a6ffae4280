import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { ContextMenuLayer } from "../components/ContextMenu";
import type { MenuContext } from "../frame/contextMenuEntries";
import { menuContext } from "../testing/menuContext";
import { DataGrid, DataTable, useRevealableRow, type GridColumn } from "./DataTable";

const renderTable = (rows: string[], withDetail: boolean) =>
  render(
    <DataTable
      label="Names"
      columns={["Name", "Length"]}
      rows={rows}
      rowKey={(row) => row}
      empty="No names."
      rowClass={(row) => (row.length > 3 ? "blocker" : undefined)}
      cells={(row) => (
        <>
          <td>{row}</td>
          <td>{row.length}</td>
        </>
      )}
      {...(withDetail ? { detail: (row: string) => <p>{`about ${row}`}</p>, rowName: (row: string) => `name ${row}` } : {})}
    />,
  );

// The open state is announced on each row's disclosure button.
const openRows = () =>
  screen
    .queryAllByRole("button", { name: /^Details of /, expanded: true })
    .map((button) => (button.closest("tr") as HTMLTableRowElement).cells[0]?.textContent);

describe("the view table", () => {
  it("spans its empty text across all columns", () => {
    renderTable([], false);
    expect(screen.getByText("No names.").getAttribute("colspan")).toBe("2");
  });

  it("opens one row at a time and closes the open one on a second click", () => {
    renderTable(["ann", "bertram"], true);
    expect(screen.getByText("bertram").closest("tr")?.className).toContain("blocker");
    fireEvent.click(screen.getByText("ann"));
    expect(screen.getByText("about ann")).toBeTruthy();
    fireEvent.click(screen.getByText("bertram"));
    expect(screen.queryByText("about ann")).toBeNull();
    fireEvent.click(screen.getByText("bertram"));
    expect(screen.queryByText("about bertram")).toBeNull();
  });

  it("opens a row from the keyboard with its disclosure button, and its details span every column", async () => {
    renderTable(["ann", "bertram"], true);
    // Each button names its row.
    const buttons = screen.getAllByRole("button", { name: /^Details of /, expanded: false });
    expect(buttons.map((button) => [button.getAttribute("aria-label"), button.closest("tr")?.cells[0]?.textContent])).toEqual([
      ["Details of name ann", "ann"],
      ["Details of name bertram", "bertram"],
    ]);
    // The row itself is no stop of its own: Tab enters at the active cell, then reaches the button.
    await userEvent.tab();
    expect(document.activeElement?.textContent).toBe("ann");
    await userEvent.tab();
    expect(document.activeElement).toBe(buttons[0]);
    await userEvent.keyboard("{Enter}");
    expect(openRows()).toEqual(["ann"]);
    expect(buttons[0]?.getAttribute("aria-expanded")).toBe("true");
    // The header and the details count the button's column too.
    expect(screen.getAllByRole("columnheader").map((header) => header.textContent)).toEqual(["Name", "Length", "Details"]);
    expect(screen.getByText("about ann").closest("td")?.getAttribute("colspan")).toBe("3");
    await userEvent.keyboard(" ");
    expect(openRows()).toEqual([]);
  });

  it("does not open rows without details", () => {
    renderTable(["ann"], false);
    expect(screen.queryByRole("button", { name: /^Details/ })).toBeNull();
    expect(screen.getAllByRole("columnheader")).toHaveLength(2);
  });

  it("opens a row its screen reveals (from a chart), scrolls it into view and gives focus to its Details toggle", async () => {
    const scrolled = vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
    function Screen() {
      const { openRow, wrapRef, reveal } = useRevealableRow();
      return (
        <>
          <button
            type="button"
            onClick={() => {
              reveal("bertram");
            }}
          >
            reveal
          </button>
          <DataTable
            label="Names"
            columns={["Name"]}
            rows={["ann", "bertram"]}
            rowKey={(row) => row}
            empty="No names."
            openRow={openRow}
            wrapRef={wrapRef}
            detail={(row) => <p>{`about ${row}`}</p>}
            rowName={(row) => row}
            cells={(row) => <td>{row}</td>}
          />
        </>
      );
    }
    render(<Screen />);
    fireEvent.click(screen.getByRole("button", { name: "reveal" }));
    expect(openRows()).toEqual(["bertram"]);
    await waitFor(() => {
      expect(scrolled).toHaveBeenCalledTimes(1);
    });
    expect(scrolled.mock.contexts[0]).toBe(screen.getByText("bertram").closest("tr"));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Details of bertram" }));
    scrolled.mockRestore();
    fireEvent.click(screen.getByText("ann"));
    expect(openRows()).toEqual(["ann"]);
  });

  it("keeps two rows of one key apart and opens both with their key", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    renderTable(["ann", "ann", "bo"], true);
    expect(screen.getAllByText("ann")).toHaveLength(2);
    expect(error).not.toHaveBeenCalled();
    error.mockRestore();
    fireEvent.click(screen.getAllByText("ann")[1] as HTMLElement);
    expect(openRows()).toEqual(["ann", "ann"]);
  });

  it("puts its toolbar above the table and its footnote under it", () => {
    const { container } = render(
      <DataTable
        label="Names"
        columns={["Name"]}
        rows={["ann"]}
        rowKey={(row) => row}
        empty="No names."
        toolbar={<button type="button">Sort</button>}
        footnote="1 of 1 names"
        cells={(row) => <td>{row}</td>}
      />,
    );
    expect([...container.children].map((child) => child.className)).toEqual(["view-toolbar", "table-wrap", "footnote"]);
    expect(screen.getByText("1 of 1 names").tagName).toBe("P");
  });
});

const NAME_COLUMNS: GridColumn<string>[] = [
  { name: "Name", text: (row) => row, render: (row) => <div className="mono">{row}</div> },
  { name: "Length", text: (row) => String(row.length), className: "number" },
];

function renderGrid(rows: readonly string[], options: { detail?: boolean; reveal?: string } = {}) {
  function Screen({ shown }: { shown: readonly string[] }) {
    const { openRow, reveal } = useRevealableRow();
    return (
      <>
        {options.reveal !== undefined && (
          <button
            type="button"
            onClick={() => {
              reveal(options.reveal ?? "");
            }}
          >
            reveal
          </button>
        )}
        <DataGrid
          label="Names"
          grid={NAME_COLUMNS}
          rows={shown}
          rowKey={(row) => row}
          empty="No names."
          openRow={openRow}
          rowClass={(row) => (row.length > 3 ? "blocker" : undefined)}
          footnote={`${shown.length} names`}
          {...(options.detail === true ? { detail: (row: string) => <p>{`about ${row}`}</p>, rowName: (row: string) => `name ${row}` } : {})}
        />
      </>
    );
  }
  const view = render(<Screen shown={rows} />);
  return {
    ...view,
    show: (shown: readonly string[]) => {
      view.rerender(<Screen shown={shown} />);
    },
  };
}

const gridRows = () => screen.getAllByRole("row").filter((row) => row.dataset["rowKey"] !== undefined);
const openGridRows = () =>
  screen.queryAllByRole("button", { name: /^Details of /, expanded: true }).map((button) => button.closest<HTMLElement>("[role=row]")?.dataset["rowKey"]);

describe("the view grid", () => {
  it("draws only the rows in view of 2,000, and the rows that pass a filter", () => {
    const names = Array.from({ length: 2000 }, (_, index) => `name${index}`);
    // Rows that open: a row that the filter just took away is not asked for its name.
    const { show } = renderGrid(names, { detail: true });
    expect(gridRows().length).toBeGreaterThan(5);
    expect(gridRows().length).toBeLessThan(40);
    expect(screen.getByRole("grid", { name: "Names" }).getAttribute("aria-rowcount")).toBe("2001");
    show(names.filter((name) => name.endsWith("999")));
    expect(gridRows().map((row) => row.dataset["rowKey"])).toEqual(["name999", "name1999"]);
    expect(screen.getByText("2 names")).toBeTruthy();
    // Each row shows its cells as drawn, with the row's class and its text as the tooltip.
    expect(within(gridRows()[0] as HTMLElement).getAllByRole("gridcell").map((cell) => cell.title)).toEqual(["name999", "7", ""]);
    expect(gridRows()[0]?.className).toContain("blocker");
  });

  it("says its empty text in a grid without rows", () => {
    renderGrid([]);
    expect(screen.getByRole("table", { name: "Names" })).toBeTruthy();
    expect(screen.getByRole("cell").textContent).toBe("No names.");
  });

  it("opens one row at a time by a click or by Enter on its cell, and announces it on the row's disclosure", async () => {
    renderGrid(["ann", "bertram"], { detail: true });
    expect(screen.getAllByRole("button", { name: /^Details of / }).map((button) => button.getAttribute("aria-label"))).toEqual([
      "Details of name ann",
      "Details of name bertram",
    ]);
    fireEvent.click(screen.getByText("ann"));
    expect(screen.getByText("about ann")).toBeTruthy();
    expect(openGridRows()).toEqual(["ann"]);
    fireEvent.click(screen.getByText("bertram"));
    expect(screen.queryByText("about ann")).toBeNull();
    expect(openGridRows()).toEqual(["bertram"]);
    fireEvent.click(screen.getByText("bertram"));
    expect(openGridRows()).toEqual([]);
    // The grid is one tab stop; Enter on the active cell opens its row, Enter again closes it.
    await userEvent.tab();
    expect(document.activeElement?.getAttribute("title")).toBe("ann");
    await userEvent.keyboard("{ArrowDown}{Enter}");
    expect(openGridRows()).toEqual(["bertram"]);
    await userEvent.keyboard("{Enter}");
    expect(openGridRows()).toEqual([]);
  });

  it("opens a row its screen reveals (from a chart), brings it into view and gives focus to its first cell", async () => {
    const scrolled = vi.spyOn(HTMLElement.prototype, "scrollIntoView").mockImplementation(() => undefined);
    renderGrid(["ann", "bertram"], { detail: true, reveal: "bertram" });
    fireEvent.click(screen.getByRole("button", { name: "reveal" }));
    expect(openGridRows()).toEqual(["bertram"]);
    await waitFor(() => {
      expect(document.activeElement?.getAttribute("title")).toBe("bertram");
    });
    expect(scrolled.mock.contexts).toContain(document.activeElement);
    scrolled.mockRestore();
  });
});

/** Opens the context menu on an element and chooses an item; the text that item copied. */
async function copied(context: MenuContext, target: Element, item: "Copy cell" | "Copy row"): Promise<string> {
  fireEvent.contextMenu(target, { clientX: 10, clientY: 10 });
  const menu = screen.getByRole("menu", { name: "Context menu" });
  expect(within(menu).getAllByRole("menuitem").map((each) => each.textContent)).toEqual(["Copy cell", "Copy row"]);
  fireEvent.click(within(menu).getByRole("menuitem", { name: item }));
  await waitFor(() => {
    expect(context.copyText).toHaveBeenCalled();
  });
  const text = vi.mocked(context.copyText).mock.lastCall?.[0] ?? "";
  vi.mocked(context.copyText).mockClear();
  return text;
}

describe("the cell context menu of a table", () => {
  it("copies a view table's cell, its row, and an open row's details as their own row", async () => {
    const context = menuContext({ screen: "connection", sessionOnScreen: true });
    render(
      <>
        <DataTable
          label="Names"
          columns={["Name", "Query"]}
          rows={[{ name: "ann", query: "SELECT\t1" }]}
          rowKey={(row) => row.name}
          empty="No names."
          detail={(row) => <pre>{`full ${row.query}`}</pre>}
          rowName={(row) => row.name}
          cells={(row) => (
            <>
              <td>{row.name}</td>
              <td>{row.query}</td>
            </>
          )}
        />
        <ContextMenuLayer context={context} closeKey="" />
      </>,
    );
    expect(await copied(context, screen.getByText("ann"), "Copy cell")).toBe("ann");
    // The menu is not a click: the row stays closed.
    expect(openRows()).toEqual([]);
    expect(await copied(context, screen.getByText("ann"), "Copy row")).toBe("ann\tSELECT 1");
    // The disclosure button's cell is no value: the menu on it copies only the row.
    fireEvent.contextMenu(screen.getByRole("button", { name: "Details of ann" }), { clientX: 10, clientY: 10 });
    expect(within(screen.getByRole("menu", { name: "Context menu" })).queryByRole("menuitem", { name: "Copy cell" })).toBeNull();
    fireEvent.keyDown(document.activeElement as Element, { key: "Escape" });
    fireEvent.click(screen.getByText("ann"));
    const details = screen.getByText("full SELECT 1", { normalizer: (text) => text.replace(/\s+/g, " ") });
    expect(await copied(context, details, "Copy row")).toBe("full SELECT 1");
  });

  it("copies a virtual table's whole row, the columns it did not draw and NULL included", async () => {
    const context = menuContext();
    const columns = Array.from({ length: 300 }, (_, index) => `c${index}`);
    const row = columns.map((_, index) => (index === 2 ? null : `v${index}`));
    render(
      <>
        <DataTable virtual columns={columns} rows={[row]} />
        <ContextMenuLayer context={context} closeKey="" />
      </>,
    );
    const grid = screen.getByRole("grid");
    expect(within(grid).getAllByRole("gridcell").length).toBeLessThan(300);
    expect(within(grid).getAllByRole("gridcell")[2]?.className).toContain("null-cell");
    expect(await copied(context, screen.getByText("v1"), "Copy cell")).toBe("v1");
    const whole = await copied(context, screen.getByText("v1"), "Copy row");
    expect(whole.split("\t")).toEqual(row.map((cell) => cell ?? "NULL"));
  });
});
