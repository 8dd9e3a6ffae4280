import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Insight } from "../model/dashboard";
import { fakeBackendClient } from "../testing/fakeClient";
import { renderView } from "../testing/renderView";
import { FindingsList } from "./FindingsList";
import { GenericTableView } from "./GenericTableView";
import { CopyButton, FilterBox } from "./ViewParts";

const insight = (rule: string, title: string, view: string | null = null): Insight => ({
  rule,
  severity: "warning",
  title,
  detail: `${title} in detail`,
  evidence: [["Tables", "3"]],
  view,
});

describe("the generic table view", () => {
  it("filters to nothing, says so across all columns, and exports zero rows", async () => {
    const { client, call } = fakeBackendClient({ export_results: () => Promise.resolve("/downloads/rows.csv") });
    renderView(
      <GenericTableView
        label="Tables"
        client={client}
        note="Tables of the database."
        report={{ columns: ["table_name", "rows"], rows: [["orders", null], ["<b>users</b>", "x".repeat(121)]], row_count: 2, truncated: false, warnings: ["Sizes are estimates."] }}
      />,
    );
    expect(screen.getByRole("columnheader", { name: "table name" })).toBeTruthy();
    expect(screen.getByText("NULL").className).toBe("cell-null");
    // Database text is text: the markup shows as written.
    expect(screen.getByText("<b>users</b>")).toBeTruthy();
    expect(screen.getByText(`${"x".repeat(100)}…`).tagName).toBe("SUMMARY");
    expect(screen.getByText("Tables of the database.")).toBeTruthy();
    expect(screen.getByText("Sizes are estimates.")).toBeTruthy();

    fireEvent.change(screen.getByRole("searchbox", { name: "Filter this view" }), { target: { value: "nothing like it" } });
    const empty = screen.getByRole("cell", { name: "No matching records." });
    expect(empty.getAttribute("colspan")).toBe("2");
    fireEvent.click(screen.getByRole("button", { name: /CSV/ }));
    await waitFor(() => {
      expect(call).toHaveBeenCalledWith("export_results", { format: "csv", columns: ["table_name", "rows"], rows: [] });
    });
  });
});

describe("the findings list", () => {
  it("says there is nothing to show", () => {
    renderView(<FindingsList insights={[]} />);
    expect(screen.getByText("No findings. Tavolk checks the rules again on every refresh.")).toBeTruthy();
  });

  it("opens one finding at a time and links to its view by title", () => {
    const open = vi.fn();
    renderView(<FindingsList insights={[insight("a", "Dead rows", "tables"), insight("b", "Slow disk", "io_stats")]} onOpenView={open} />);
    fireEvent.click(screen.getByRole("button", { name: /Dead rows/ }));
    expect(screen.getByText("Dead rows in detail")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Slow disk/ }));
    expect(screen.queryByText("Dead rows in detail")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open io_stats" }));
    expect(open).toHaveBeenCalledWith("io_stats");
    fireEvent.click(screen.getByRole("button", { name: /Slow disk/ }));
    expect(screen.queryByText("Slow disk in detail")).toBeNull();
  });

  it("offers no link without an open-view action", () => {
    renderView(<FindingsList insights={[insight("a", "Dead rows", "tables")]} />);
    fireEvent.click(screen.getByRole("button", { name: /Dead rows/ }));
    expect(screen.queryByRole("button", { name: /Open Tables/ })).toBeNull();
  });
});

describe("filter box and copy button", () => {
  it("clears a filter with Escape without passing the key on, and with its clear button", () => {
    const change = vi.fn();
    const outer = vi.fn();
    const { rerender } = renderView(
      <div onKeyDown={outer}>
        <FilterBox value="orders" onChange={change} placeholder="Filter by table…" />
      </div>,
    );
    fireEvent.keyDown(screen.getByRole("searchbox", { name: "Filter by table…" }), { key: "Escape" });
    expect(change).toHaveBeenLastCalledWith("");
    expect(outer).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Clear filter" }));
    expect(change).toHaveBeenCalledTimes(2);
    rerender(<FilterBox value="" onChange={change} placeholder="Filter by table…" />);
    expect(screen.queryByRole("button", { name: "Clear filter" })).toBeNull();
  });

  it("copies, says Copied for a moment, and keeps the click from the row", async () => {
    vi.useFakeTimers();
    const row = vi.fn();
    const { host } = renderView(
      <div onClick={row}>
        <CopyButton text="SELECT 1" label="Copy command" />
      </div>,
    );
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copy command" }));
      await Promise.resolve();
    });
    expect(host.copyText).toHaveBeenCalledWith("SELECT 1");
    expect(row).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(within(document.body).getByRole("button", { name: "Copy command" })).toBeTruthy();
    vi.useRealTimers();
  });
});
