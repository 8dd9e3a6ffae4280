import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/MemoryStorage";
import type { ThemeSetting } from "../state/interfaceSettings";
import { SettingsProvider } from "./SettingsProvider";
import { resolveTheme } from "./theme";
import { useSettings } from "./useSettings";

function SettingsProbe() {
  const { settings, resolvedTheme, updateSettings } = useSettings();
  return (
    <>
      <output aria-label="settings">{JSON.stringify(settings)}</output>
      <output aria-label="theme">{resolvedTheme}</output>
      <button
        type="button"
        onClick={() => {
          updateSettings({ theme: "dark" });
          updateSettings({ refreshSeconds: 30 });
        }}
      >
        change
      </button>
    </>
  );
}

/** A colour-scheme query whose answer the test can change. */
function fakeDarkQuery(matches: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches,
    addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  return (next: boolean) => {
    query.matches = next;
    for (const listener of listeners) listener();
  };
}

const rootTheme = () => document.documentElement.dataset["theme"];

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("resolveTheme", () => {
  it.each<[ThemeSetting, boolean | undefined, string]>([
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["system", undefined, "dark"],
  ])("%s with the system preferring dark %s → %s", (setting, prefersDark, theme) => {
    expect(resolveTheme(setting, prefersDark)).toBe(theme);
  });
});

describe("SettingsProvider", () => {
  it("reads stored settings over the defaults and sets the root theme", () => {
    const storage = new MemoryStorage({ "tavolk.settings": '{"theme":"light"}' });
    render(
      <SettingsProvider storage={storage}>
        <SettingsProbe />
      </SettingsProvider>,
    );
    expect(JSON.parse(screen.getByLabelText("settings").textContent)).toMatchObject({
      theme: "light",
      refreshSeconds: 5,
      autoConnect: "safe",
    });
    expect(rootTheme()).toBe("light");
  });

  it("follows the system preference live", () => {
    const prefer = fakeDarkQuery(false);
    render(
      <SettingsProvider storage={new MemoryStorage()}>
        <SettingsProbe />
      </SettingsProvider>,
    );
    expect(rootTheme()).toBe("light");
    act(() => {
      prefer(true);
    });
    expect(rootTheme()).toBe("dark");
  });

  it("is dark when the system preference cannot be asked", () => {
    vi.stubGlobal("matchMedia", undefined);
    render(
      <SettingsProvider storage={new MemoryStorage()}>
        <SettingsProbe />
      </SettingsProvider>,
    );
    expect(rootTheme()).toBe("dark");
  });

  it.each([
    ["saves each change on top of the last one", false],
    ["still applies a change it could not save", true],
  ])("%s", (_case, writeFails) => {
    fakeDarkQuery(false);
    const storage = new MemoryStorage({ "tavolk.settings": '{"autoUpdate":false}' });
    storage.failWrite = () => writeFails;
    render(
      <SettingsProvider storage={storage}>
        <SettingsProbe />
      </SettingsProvider>,
    );
    act(() => {
      screen.getByRole("button", { name: "change" }).click();
    });
    const expected = { theme: "dark", refreshSeconds: 30, autoUpdate: false };
    expect(JSON.parse(screen.getByLabelText("settings").textContent)).toMatchObject(expected);
    expect(rootTheme()).toBe("dark");
    const stored = storage.getItem("tavolk.settings") ?? "";
    if (writeFails) expect(stored).toBe('{"autoUpdate":false}');
    else expect(JSON.parse(stored)).toMatchObject(expected);
  });

  it("sets the native window theme for each theme setting and warns when it cannot", async () => {
    const setWindowTheme = vi.fn((_theme: "light" | "dark" | null) => Promise.resolve());
    render(
      <SettingsProvider storage={new MemoryStorage()} setWindowTheme={setWindowTheme}>
        <SettingsProbe />
      </SettingsProvider>,
    );
    expect(setWindowTheme).toHaveBeenLastCalledWith(null);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    setWindowTheme.mockRejectedValueOnce(new Error("no window"));
    act(() => {
      screen.getByRole("button", { name: "change" }).click();
    });
    expect(setWindowTheme).toHaveBeenLastCalledWith("dark");
    await waitFor(() => {
      expect(warn).toHaveBeenCalledWith("Could not set the window theme", expect.any(Error));
    });
  });

  it("refuses useSettings outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<SettingsProbe />)).toThrow("useSettings outside SettingsProvider");
  });
});
