import { describe, expect, it } from "vitest";
import { accessFigures, overviewFigures, readAccess, readOverview, tableViewFloor, tableViewText } from "./sqlserverModel";

describe("the SQL Server overview figures", () => {
  it.each([
    ["a full report", { database: "shop", state: "ONLINE", visible_tables: 1234, visible_indexes: 7, database_read_only: true, edition: "Developer Edition", login: "dbo", compatibility_level: 160 }, { database: "shop", state: "ONLINE", tables: "1,234", indexes: "7", mode: "Read-only", edition: "Developer Edition", login: "dbo", compatibility: "160" }],
    ["missing values", { database: null, state: null, visible_tables: null, visible_indexes: null, database_read_only: false, edition: null, login: null, compatibility_level: null }, { database: "—", state: "state unavailable", tables: "—", indexes: "—", mode: "Read-write", edition: "—", login: "—", compatibility: "—" }],
    ["not an object", "oops", { database: "—", state: "state unavailable", tables: "—", mode: "Read-write" }],
  ])("%s", (_, report, expected) => {
    expect(overviewFigures(readOverview(report))).toMatchObject(expected);
  });
});

describe("the SQL Server access figures", () => {
  const limits = { rows: 1000, result_bytes: 8388608, columns: 128, lob_bytes: 65536, request_seconds: 10, cancellation_ack_seconds: 2, lock_wait_ms: 3000, estimated_cost_limit: 10 };
  it.each([
    ["detected grants with server monitoring", { write_access: "detected", monitoring: true, limits }, { grants: "Detected", monitoring: "Server scope", resultLimit: "1,000 rows", deadline: "10s", deadlineSub: "plus up to 2s for cancellation acknowledgement", lockLine: "Lock wait: 3,000 ms. Estimated query-cost limit: 10. A high estimated-cost rejection is reported explicitly." }],
    ["unknown grants on the own session", { write_access: "unknown", monitoring: false, limits }, { grants: "Unverified", monitoring: "Own session" }],
    ["no limits", { write_access: "detected" }, { resultLimit: "—", deadline: "—", lockLine: "Lock wait: — ms. Estimated query-cost limit: —. A high estimated-cost rejection is reported explicitly." }],
  ])("%s", (_, report, expected) => {
    expect(accessFigures(readAccess(report))).toMatchObject(expected);
  });
});

describe("the SQL Server table views", () => {
  it.each([
    ["sessions", "Sessions", 10],
    ["locks", "Locks", 10],
    ["queries", "Query performance", null],
    ["tables", "Tables", null],
    ["columns", "Columns", null],
    ["indexes", "Indexes", null],
  ])("%s is titled %s with floor %s", (view, title, floor) => {
    expect(tableViewText(view).title).toBe(title);
    expect(tableViewText(view).note).toBeTruthy();
    expect(tableViewFloor(view)).toBe(floor);
  });

  it("titles an unknown view by its id, without a note", () => {
    expect(tableViewText("waits")).toEqual({ title: "waits" });
  });
});
