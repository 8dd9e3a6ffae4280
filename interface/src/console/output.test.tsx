import { act, createEvent, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { HostServicesContext } from "../backend/HostServicesContext";
import { DataTable } from "../connection/DataTable";
import { rejectAsCommand } from "../backend/errors";
import type { HostServices } from "../backend/hostServices";
import { fakeBackendClient, type CommandAnswers } from "../testing/fakeClient";
import { testHost } from "../testing/renderFrame";
import type { Cell, SqlOutput as SqlOutputValue } from "./consoleOutput";
import { CONSOLE_MORE_HINT, DocumentList, PAGED_MORE_HINT } from "./DocumentList";
import { ExportTools, type ExportSource } from "./ExportTools";
import { RedisTranscript } from "./RedisTranscript";
import { SqlOutput } from "./SqlOutput";

function withHost(node: (client: ReturnType<typeof fakeBackendClient>["client"]) => ReactNode, answers: CommandAnswers = {}, host: HostServices = testHost().host) {
  const { client, call } = fakeBackendClient(answers);
  render(<HostServicesContext value={host}>{node(client)}</HostServicesContext>);
  return { call, host };
}

const output = (fields: Partial<SqlOutputValue>): SqlOutputValue => ({
  statements: [],
  error: null,
  read_only: false,
  duration_ms: 2,
  ...fields,
});

describe("SqlOutput", () => {
  it("shows each statement under its number and the error with the caret after them", () => {
    withHost((client) => (
      <SqlOutput
        client={client}
        input={"CREATE TABLE t (n int);\nINSERT INTO t VALUES (1);\nSELEC n FROM t"}
        output={output({
          statements: [
            { columns: [], rows: [], row_count: 0, truncated: false },
            { columns: [], rows: [], row_count: 1, truncated: false },
          ],
          error: { message: 'syntax error at or near "SELEC"', code: "42601", detail: null, hint: "Check it", position: 51 },
          read_only: true,
        })}
      />
    ));
    expect(screen.getByText("2 statements · 2.00 ms · Safe Mode")).toBeTruthy();
    expect(screen.getByRole("region", { name: "Statement 1" }).textContent).toBe("#1 Done · 0 rows affected");
    expect(screen.getByRole("region", { name: "Statement 2" }).textContent).toBe("#2 Done · 1 row affected");
    const error = screen.getByRole("alert");
    expect(error.querySelector("strong")?.textContent).toBe('syntax error at or near "SELEC"');
    expect(error.textContent).toContain(" · 42601");
    expect(error.querySelector("pre")?.textContent).toBe("line 3: SELEC n FROM t\n        ^");
    expect(error.textContent).toContain("Hint: Check it");
  });

  it("copies a statement as TSV and notes truncation and the next page offset", async () => {
    const rows: Cell[][] = Array.from({ length: 1000 }, (_, index) => [String(index), index === 0 ? null : "a\tb"]);
    const { host } = withHost((client) => (
      <SqlOutput
        client={client}
        input="SELECT"
        output={output({
          statements: [{ columns: ["id", "v"], rows, row_count: 1000, truncated: true }],
          next_page_offset: { id: 7 },
        })}
      />
    ));
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("1,000+ rows");
    expect(
      screen.getByText(
        "Showing and exporting the first 1,000 rows. Narrow the query or use your engine's row-limit syntax to see others.",
      ),
    ).toBeTruthy();
    expect(screen.getByText('{"id":7}').tagName).toBe("CODE");
    await userEvent.click(screen.getByRole("button", { name: "Copy as TSV" }));
    const copied = vi.mocked(host.copyText).mock.calls[0]?.[0] ?? "";
    expect(copied.split("\n").slice(0, 3)).toEqual(["id\tv", "0\t", "1\ta b"]);
    expect(copied.split("\n")).toHaveLength(1001);
  });
});

describe("the result grid", () => {
  const columns = Array.from({ length: 128 }, (_, index) => `c${index}`);
  const rows: Cell[][] = Array.from({ length: 1000 }, (_, row) => columns.map((_, column) => (column === 1 ? null : `${row}:${column}`)));

  it("draws only a window of 1,000 × 128 cells, NULL with its tooltip", () => {
    render(<DataTable virtual columns={columns} rows={rows} />);
    const grid = screen.getByRole("grid");
    expect(grid.getAttribute("aria-rowcount")).toBe("1001");
    const drawnRows = within(grid).getAllByRole("row");
    expect(drawnRows.length).toBeGreaterThan(10);
    expect(drawnRows.length).toBeLessThan(60);
    expect(within(grid).getAllByRole("gridcell").length).toBeLessThan(2000);
    const nullCell = within(drawnRows[1] as HTMLElement).getAllByRole("gridcell")[1];
    expect(nullCell?.textContent).toBe("NULL");
    expect(nullCell?.getAttribute("title")).toBe("NULL");
    expect(within(drawnRows[1] as HTMLElement).getAllByRole("gridcell")[0]?.getAttribute("title")).toBe("0:0");
  });

  it("copies the whole rows a selection spans as TSV", () => {
    render(<DataTable virtual columns={["a", "b"]} rows={[["1", "x"], ["2", null], ["3", "z"]]} />);
    const grid = screen.getByRole("grid");
    const cells = within(grid).getAllByRole("gridcell");
    const selection = document.getSelection();
    selection?.setBaseAndExtent(cells[1]?.firstChild as Node, 0, cells[2]?.firstChild as Node, 1);
    const setData = vi.fn();
    const event = createEvent.copy(grid, { clipboardData: { setData } });
    fireEvent(grid, event);
    expect(setData).toHaveBeenCalledWith("text/plain", "1\tx\n2\t");
    expect(event.defaultPrevented).toBe(true);
  });
});

describe("ExportTools", () => {
  const grid: ExportSource = { columns: ["a"], rows: [["1"], [null]] };

  it("exports the rows as CSV and reveals the saved file", async () => {
    const revealFile = vi.fn(() => Promise.resolve());
    const { call } = withHost((client) => <ExportTools client={client} source={grid} />, {
      export_results: () => Promise.resolve("/home/u/Downloads/Tavolk/result-1-0.csv"),
    }, { ...testHost().host, revealFile });
    const csv = screen.getByRole("button", { name: "CSV" });
    expect(csv.getAttribute("title")).toBe("Export 2 displayed rows as CSV");
    expect(screen.getByRole("button", { name: "JSON" }).getAttribute("title")).toBe("Export 2 displayed rows as JSON");
    await userEvent.click(csv);
    expect(call).toHaveBeenCalledWith("export_results", { format: "csv", columns: ["a"], rows: [["1"], [null]] });
    const link = await screen.findByRole("button", { name: "Saved in Downloads/Tavolk" });
    expect(link.getAttribute("title")).toBe("/home/u/Downloads/Tavolk/result-1-0.csv");
    await userEvent.click(link);
    expect(revealFile).toHaveBeenCalledWith("/home/u/Downloads/Tavolk/result-1-0.csv");
  });

  it("keeps focus on the pressed button while its export runs, and runs one export at a time", async () => {
    const pending: ((path: string) => void)[] = [];
    const { call } = withHost((client) => <ExportTools client={client} source={grid} />, {
      export_results: () => new Promise<string>((done) => { pending.push(done); }),
    });
    const user = userEvent.setup();
    const csv = screen.getByRole("button", { name: "CSV" });
    csv.focus();
    await user.keyboard("{Enter}");
    expect(csv.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(csv);
    await user.keyboard("{Enter}");
    expect(call.mock.calls.filter(([name]) => name === "export_results")).toHaveLength(1);
    act(() => {
      pending[0]?.("/home/u/Downloads/Tavolk/result-1-0.csv");
    });
    await screen.findByRole("button", { name: "Saved in Downloads/Tavolk" });
    expect(csv.getAttribute("aria-disabled")).toBe("false");
    expect(document.activeElement).toBe(csv);
  });

  it("exports a value as JSON only, and says Downloaded outside the host", async () => {
    const { call } = withHost((client) => <ExportTools client={client} source={{ value: { results: [] } }} />, {
      export_json: () => Promise.resolve("result.json"),
    }, testHost(false).host);
    expect(screen.queryByRole("button", { name: "CSV" })).toBeNull();
    const json = screen.getByRole("button", { name: "JSON" });
    expect(json.getAttribute("title")).toBe("Export displayed results as JSON");
    await userEvent.click(json);
    expect(call).toHaveBeenCalledWith("export_json", { value: { results: [] } });
    expect(await screen.findByText("Downloaded")).toBeTruthy();
  });

  it("shows a failure next to the buttons and a reveal failure too", async () => {
    let attempt = 0;
    const revealFile = vi.fn(() => Promise.reject(new Error("no file manager")));
    withHost((client) => <ExportTools client={client} source={grid} />, {
      export_results: () => (++attempt === 1 ? rejectAsCommand("invalid input: Choose CSV or JSON") : Promise.resolve("/p.json")),
    }, { ...testHost().host, revealFile });
    await userEvent.click(screen.getByRole("button", { name: "CSV" }));
    expect((await screen.findByRole("alert")).textContent).toBe("invalid input: Choose CSV or JSON");
    await userEvent.click(screen.getByRole("button", { name: "JSON" }));
    await waitFor(() => {
      expect(screen.queryByRole("alert")).toBeNull();
    });
    await userEvent.click(await screen.findByRole("button", { name: "Saved in Downloads/Tavolk" }));
    expect((await screen.findByRole("alert")).textContent).toBe("no file manager");
  });
});

describe("RedisTranscript", () => {
  it("numbers aggregate replies and counts what the server left out", () => {
    // A page of 100 stands for the server's 1000: drawing a thousand rows only makes the test slow.
    const items = Array.from({ length: 100 }, (_, index) => ({ type: "string", value: `k${index}`, binary: false, bytes: 2 }));
    withHost((client) => (
      <RedisTranscript
        client={client}
        output={{
          results: [
            { command: "SCAN 0", duration_ms: 1, reply: { type: "array", items, total: 5000 } },
            {
              command: "HGETALL h",
              duration_ms: 1,
              reply: { type: "map", entries: [[{ type: "string", value: "f", binary: false, bytes: 1 }, { type: "integer", value: 3 }]], total: 1 },
            },
            { command: "SET a 1", duration_ms: 1, reply: { type: "refused", value: "Safe Mode: SET writes" } },
            { command: "SMEMBERS none", duration_ms: 1, reply: { type: "set", items: [], total: 0 } },
            { command: "HELLO", duration_ms: 1, reply: { type: "attribute" } },
          ],
          read_only: true,
        }}
      />
    ));
    expect(screen.getByText("… 4,900 more")).toBeTruthy();
    expect(screen.getByText('"k99"')).toBeTruthy();
    expect(screen.getByText("100)")).toBeTruthy();
    expect(screen.getByText('"f"').parentElement?.textContent).toBe('"f" ⇒ (integer) 3');
    expect(screen.getByText(/Safe Mode: SET writes/).closest(".redis-refused")).toBeTruthy();
    expect(screen.getByText("(empty set)")).toBeTruthy();
    expect(screen.getByText("› HELLO").parentElement?.nextSibling).toBeNull();
  });
});

describe("DocumentList", () => {
  it("opens the first document and exports them all as JSON", async () => {
    const { call } = withHost((client) => (
      <DocumentList client={client} documents={[{ a: 1 }, { b: [2] }]} truncated duration_ms={4} scope="orders" />
    ));
    expect(screen.getByRole("heading", { name: "2 documents+" })).toBeTruthy();
    expect(screen.getByText("4.00 ms · read-only · Extended JSON preserves BSON types")).toBeTruthy();
    const blocks = document.querySelectorAll("details");
    expect([...blocks].map((block) => block.open)).toEqual([true, false]);
    expect(blocks[1]?.querySelector("summary")?.textContent).toBe('#2 {"b":[2]}');
    expect(blocks[1]?.querySelector("pre")?.textContent).toBe('{\n  "b": [\n    2\n  ]\n}');
    expect(screen.getByText("Results are limited.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "JSON" }));
    expect(call).toHaveBeenCalledWith("export_json", { value: [{ a: 1 }, { b: [2] }] });
  });

  it.each<[string | undefined, string]>([
    [PAGED_MORE_HINT, "Results are limited. Use the next page, a filter or a projection to inspect more."],
    [CONSOLE_MORE_HINT, "Results are limited. Use skip, a filter or a projection to inspect more."],
    [undefined, "Results are limited."],
  ])("names only a way past its limit that its screen has: %s", (moreHint, note) => {
    withHost((client) => <DocumentList client={client} documents={[{ a: 1 }]} truncated moreHint={moreHint} />);
    expect(screen.getByText(note)).toBeTruthy();
  });

  it("says when nothing matched", () => {
    withHost((client) => <DocumentList client={client} documents={[]} truncated={false} />);
    expect(screen.getByText("No matching documents.")).toBeTruthy();
  });
});
