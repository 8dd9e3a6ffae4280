import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { rejectAsCommand } from "../backend/errors";
import type { TelemetryStatus } from "../backend/types";
import { fakeBackendClient, sentCommands, type CommandAnswers } from "../testing/fakeClient";
import { PrivacySection } from "./PrivacySection";

const telemetry = (fields: Partial<TelemetryStatus> = {}): TelemetryStatus => ({
  enabled: false,
  available: true,
  app_version: "1.0.1",
  os: "Linux 6.1.0",
  architecture: "x86_64",
  ...fields,
});

function showSection(answers: CommandAnswers, inHost = true) {
  const { client, call } = fakeBackendClient(answers);
  render(<PrivacySection client={client} inHost={inHost} />);
  return { call, toggle: () => screen.getByRole<HTMLInputElement>("switch", { name: "Share app statistics" }) };
}

describe("PrivacySection", () => {
  it("turns sharing on through the back end and shows its answer", async () => {
    const { toggle, call } = showSection({
      telemetry_status: () => Promise.resolve(telemetry()),
      set_telemetry_enabled: (args) => Promise.resolve(telemetry({ enabled: args["enabled"] as boolean })),
    });
    await screen.findByText("Sharing is off. Nothing is sent.");
    await userEvent.click(toggle());
    await screen.findByText("Sharing is on.");
    expect(toggle().checked).toBe(true);
    expect(call.mock.calls[1]).toEqual(["set_telemetry_enabled", { enabled: true }]);
  });

  it("shows a failure and then the state the back end kept", async () => {
    let reads = 0;
    const { toggle, call } = showSection({
      telemetry_status: () => Promise.resolve(telemetry({ enabled: reads++ > 0 })),
      set_telemetry_enabled: () => rejectAsCommand("Could not save the privacy preference. Nothing was sent."),
    });
    await screen.findByText("Sharing is off. Nothing is sent.");
    await userEvent.click(toggle());
    expect((await screen.findByRole("alert")).textContent).toBe("Could not save the privacy preference. Nothing was sent.");
    await waitFor(() => {
      expect(toggle().checked).toBe(true);
    });
    expect(sentCommands(call)).toEqual(["telemetry_status", "set_telemetry_enabled", "telemetry_status"]);
  });

  it("disables the switch while off when the build has no telemetry", async () => {
    const { toggle } = showSection({ telemetry_status: () => Promise.resolve(telemetry({ available: false })) });
    await screen.findByText("Telemetry is not configured in this build. Nothing is sent.");
    expect(toggle().disabled).toBe(true);
  });

  it("in a browser calls nothing and says the demo never sends", () => {
    const { toggle, call } = showSection({}, false);
    expect(screen.getByText("Available in the desktop app. The browser demo never sends telemetry.")).toBeTruthy();
    expect(toggle().disabled).toBe(true);
    expect(call).not.toHaveBeenCalled();
  });

  it("lists the shared facts with the status's values", async () => {
    showSection({ telemetry_status: () => Promise.resolve(telemetry({ architecture: "arm64" })) });
    await screen.findByText("Sharing is off. Nothing is sent.");
    await userEvent.click(screen.getByRole("button", { name: "What data is shared?" }));
    const dialog = screen.getByRole("dialog", { name: "What data is shared?" });
    expect(dialog.textContent).toContain("Tavolk version1.0.1");
    expect(dialog.textContent).toContain("Operating systemLinux 6.1.0");
    expect(dialog.textContent).toContain("ArchitectureARM64 / Apple silicon");
  });
});
