import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { ConnectionConfig } from "../backend/types";
import { ProblemReportDialog } from "./ProblemReportDialog";

const connection = (id: string, engine: ConnectionConfig["engine"]): ConnectionConfig => ({
  id,
  name: `secret-name-${id}`,
  engine,
  environment: "local",
  host: "db.internal",
  port: 5432,
  read_only: false,
});

function showDialog() {
  const openUrl = vi.fn(() => Promise.resolve());
  const onClose = vi.fn();
  const osInfo = () => Promise.resolve({ platform: "linux", version: "6.1.0", arch: "x86_64" });
  render(
    <ProblemReportDialog
      version="1.0.1"
      connections={[connection("a", "postgres"), connection("b", "redis"), connection("c", "postgres")]}
      sessions={{}}
      host={{ inHost: true, openUrl, osInfo }}
      onClose={onClose}
    />,
  );
  return { openUrl, onClose };
}

const bodyOf = (address: string) => decodeURIComponent(address.split("&body=")[1] ?? "");

describe("ProblemReportDialog", () => {
  it("writes a mail with the text and the details, never a connection's name or host", async () => {
    const { openUrl, onClose } = showDialog();
    const write = screen.getByRole<HTMLButtonElement>("button", { name: "Write email" });
    expect(write.disabled).toBe(true);
    await screen.findByText(/Linux 6\.1\.0 \(x86_64\)/);
    await userEvent.type(screen.getByRole("textbox"), "It froze & then? 100%");
    await userEvent.click(write);
    const address = (openUrl.mock.calls[0] as unknown as [string])[0];
    expect(address.startsWith("mailto:support@tavolk.app?subject=Problem%20report%3A%20Tavolk%201.0.1&body=")).toBe(true);
    expect(bodyOf(address)).toBe(
      "It froze & then? 100%\n\n---\nTavolk 1.0.1\nLinux 6.1.0 (x86_64)\nConnections: postgres ×2, redis ×1\n",
    );
    expect(address).not.toMatch(/secret-name|db\.internal/);
    expect(onClose).toHaveBeenCalled();
  });

  it("sends only the text when the details are left out", async () => {
    const { openUrl } = showDialog();
    await userEvent.type(screen.getByRole("textbox"), "  broken  ");
    await userEvent.click(screen.getByRole("checkbox", { name: "Include the app version and system details" }));
    await userEvent.click(screen.getByRole("button", { name: "Write email" }));
    await waitFor(() => {
      expect(openUrl).toHaveBeenCalled();
    });
    expect(bodyOf((openUrl.mock.calls[0] as unknown as [string])[0])).toBe("broken\n");
  });
});
