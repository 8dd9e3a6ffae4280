import { describe, expect, it } from "vitest";
import { connectionWasLost } from "./status";

describe("reading a view's failure as a lost server connection", () => {
  it.each<[string, boolean]>([
    ["no connection to the server", true],
    ["server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally", true],
    ["terminating connection due to administrator command", true],
    ["could not receive data from server: Connection reset by peer", true],
    ["SSL SYSCALL error: EOF detected", true],
    ["The connection to the server was lost (server closed the connection unexpectedly)", true],
    ["The connection to the server was lost and could not be reopened: connection refused", true],
    ["terminating connection due to idle-session timeout", true],
    ['connection to server at "127.0.0.1", port 5432 failed: Connection refused', true],
    ["Lost connection to MySQL server during query", true],
    ["MySQL server has gone away", true],
    ["connection closed by peer", true],
    ["not connected: orders", true],
    ["permission denied for table orders", false],
    ["canceling statement due to statement timeout", false],
    ["relation \"lost connection\" does not exist", false],
    ["unknown view: locks", false],
  ])("%j → %s", (message, lost) => {
    expect(connectionWasLost(message)).toBe(lost);
  });
});
