import { vi } from "vitest";
import type { MenuContext } from "../frame/contextMenuEntries";

/** What the context menu acts through, every action a mock. */
export function menuContext(overrides: Partial<MenuContext> = {}): MenuContext {
  return {
    modifier: "Ctrl+",
    screen: "dashboard",
    sessionOnScreen: false,
    connectionOf: () => undefined,
    copyText: vi.fn(() => Promise.resolve()),
    pasteText: vi.fn(() => Promise.resolve("pasted")),
    open: vi.fn(),
    edit: vi.fn(),
    connect: vi.fn(),
    disconnect: vi.fn(() => Promise.resolve()),
    newConnection: vi.fn(),
    openPalette: vi.fn(),
    showDashboard: vi.fn(),
    showSettings: vi.fn(),
    refresh: vi.fn(),
    ...overrides,
  };
}
