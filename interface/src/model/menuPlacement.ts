// Where a context menu opens, and the modifier its shortcuts name.

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  left: number;
  top: number;
  bottom: number;
}

/** How the menu was asked for: by the pointer at a position, or by the keyboard. */
export type MenuRequest = { kind: "pointer"; x: number; y: number } | { kind: "keyboard" };

/**
 * The pointer's position; for a keyboard request 12 pixels into the element at
 * its bottom edge, and for a pointer position of zero 12 pixels into its top.
 */
export function menuAnchor(request: MenuRequest, element: Box): Point {
  if (request.kind === "keyboard") return { x: element.left + 12, y: element.bottom };
  if (request.x === 0 && request.y === 0) return { x: element.left + 12, y: element.top + 12 };
  return { x: request.x, y: request.y };
}

export const MENU_MARGIN = 8;

/** Moves the menu so that it stays at least 8 pixels inside the window on every side. */
export function keepInside(anchor: Point, size: { width: number; height: number }, view: { width: number; height: number }): Point {
  const clamp = (value: number, extent: number, limit: number) =>
    Math.max(MENU_MARGIN, Math.min(value, limit - extent - MENU_MARGIN));
  return { x: clamp(anchor.x, size.width, view.width), y: clamp(anchor.y, size.height, view.height) };
}

/** "⌘" on Apple platforms, else "Ctrl+". */
export function shortcutModifier(platform: string): string {
  return /Mac|iPhone|iPad/.test(platform) ? "⌘" : "Ctrl+";
}

/** The texts of a row's cells for the clipboard: tabs and line breaks become blanks, cells joined by tabs. */
export function rowText(cells: readonly string[]): string {
  return cells.map((cell) => cell.replace(/[\t\r\n]/g, " ")).join("\t");
}
