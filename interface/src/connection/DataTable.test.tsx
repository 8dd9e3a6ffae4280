import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DataTable } from "./DataTable";

const renderTable = (rows: string[], withDetail: boolean) =>
  render(
    <DataTable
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
      {...(withDetail ? { detail: (row: string) => <p>{`about ${row}`}</p> } : {})}
    />,
  );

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

  it("does not open rows without details", () => {
    renderTable(["ann"], false);
    expect(screen.getByText("ann").closest("tr")?.getAttribute("aria-expanded")).toBeNull();
  });
});
