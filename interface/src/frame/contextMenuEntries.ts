// What the context menu offers for the element it was opened on: a text
// field's editing menu, or copy actions and the element's own actions.

import type { ConnectionConfig } from "../backend/types";
import { connectionAddress } from "../format/format";
import { rowText } from "../model/menuPlacement";
import type { ConnectionStatus } from "../model/status";
import type { Screen } from "./paletteCommands";
import { cellOf, rowTextsOf } from "./tableCells";

export type MenuEntry =
  | { kind: "item"; label: string; shortcut?: string; disabled?: boolean; run: () => void | Promise<void> }
  | { kind: "separator" };

export interface MenuContext {
  /** "⌘" or "Ctrl+", put before each shortcut letter. */
  modifier: string;
  screen: Screen;
  /** Whether the connection screen on show has a session (its views can refresh). */
  sessionOnScreen: boolean;
  connectionOf: (id: string) => { config: ConnectionConfig; status: ConnectionStatus | undefined } | undefined;
  copyText: (text: string) => Promise<void>;
  pasteText: () => Promise<string>;
  open: (id: string) => void;
  edit: (config: ConnectionConfig) => void;
  connect: (id: string) => void;
  disconnect: (id: string) => Promise<void>;
  newConnection: () => void;
  openPalette: () => void;
  showDashboard: () => void;
  showSettings: () => void;
  refresh: () => void;
}

const SEPARATOR: MenuEntry = { kind: "separator" };
const FIELD_TYPES = new Set(["text", "search", "url", "tel", "email", "password", "number"]);

export type TextField = HTMLInputElement | HTMLTextAreaElement;

/** The text input or text area an element is in, when it is of a kind that gets the field menu. */
export function textFieldOf(target: Element): TextField | undefined {
  const field = target.closest("input, textarea");
  if (field instanceof HTMLTextAreaElement) return field;
  return field instanceof HTMLInputElement && FIELD_TYPES.has(field.type) ? field : undefined;
}

function selectionRange(field: TextField): { start: number; end: number } | undefined {
  try {
    const { selectionStart: start, selectionEnd: end } = field;
    return start === null || end === null ? undefined : { start, end };
  } catch {
    // Number fields have no selection.
    return undefined;
  }
}

function commandAvailable(command: string): boolean {
  // The browser's editing commands are the only way to edit a field and keep
  // its own undo history; they are deprecated but nothing replaces them.
  // eslint-disable-next-line @typescript-eslint/no-deprecated
  return typeof document.queryCommandEnabled === "function" && document.queryCommandEnabled(command);
}

function runCommand(command: string, value?: string): boolean {
  // eslint-disable-next-line @typescript-eslint/no-deprecated
  if (typeof document.execCommand !== "function") return false;
  // eslint-disable-next-line @typescript-eslint/no-deprecated
  return document.execCommand(command, false, value);
}

/** Sets a field's value the way typing would, so that the page's own handlers see it. */
function setValueDirectly(field: TextField, value: string, caret: number): void {
  const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, "value")?.set?.call(field, value);
  field.dispatchEvent(new Event("input", { bubbles: true }));
  try {
    field.setSelectionRange(caret, caret);
  } catch {
    // A number field cannot place a caret.
  }
}

export const FIELD_CHANGED = "The field changed. Open its menu again.";

/** The editing menu of a text field, with each item's state read as the menu opens. */
export function fieldMenuEntries(field: TextField, context: Pick<MenuContext, "modifier" | "copyText" | "pasteText">): MenuEntry[] {
  const m = context.modifier;
  const value = field.value;
  const range = selectionRange(field);
  const editable = !field.readOnly && !field.disabled;
  const selected = range !== undefined && range.start !== range.end;
  const password = field instanceof HTMLInputElement && field.type === "password";
  const undoable = editable && commandAvailable("undo");
  const redoable = editable && commandAvailable("redo");

  // Every item acts on the field as it was when the menu opened, or not at all.
  const prepare = () => {
    if (!field.isConnected || field.value !== value) throw new Error(FIELD_CHANGED);
    field.focus();
    if (range !== undefined) field.setSelectionRange(range.start, range.end);
  };
  const selectedText = () => (range === undefined ? "" : value.slice(range.start, range.end));
  const replaceSelection = (text: string) => {
    const at = selectionRange(field) ?? range ?? { start: field.value.length, end: field.value.length };
    const done = text === "" ? runCommand("delete") : runCommand("insertText", text);
    if (!done) {
      const current = field.value;
      setValueDirectly(field, current.slice(0, at.start) + text + current.slice(at.end), at.start + text.length);
    }
  };

  return [
    {
      kind: "item",
      label: "Undo",
      shortcut: `${m}Z`,
      disabled: !undoable,
      run: () => {
        prepare();
        runCommand("undo");
      },
    },
    {
      kind: "item",
      label: "Redo",
      shortcut: `${m}⇧Z`,
      disabled: !redoable,
      run: () => {
        prepare();
        runCommand("redo");
      },
    },
    SEPARATOR,
    {
      kind: "item",
      label: "Cut",
      shortcut: `${m}X`,
      disabled: !(editable && selected && !password),
      run: async () => {
        prepare();
        await context.copyText(selectedText());
        prepare();
        replaceSelection("");
      },
    },
    {
      kind: "item",
      label: "Copy",
      shortcut: `${m}C`,
      disabled: !(selected && !password),
      run: async () => {
        prepare();
        await context.copyText(selectedText());
      },
    },
    {
      kind: "item",
      label: "Paste",
      shortcut: `${m}V`,
      disabled: !editable,
      run: async () => {
        prepare();
        const text = await context.pasteText();
        prepare();
        replaceSelection(text);
      },
    },
    SEPARATOR,
    {
      kind: "item",
      label: "Select all",
      shortcut: `${m}A`,
      disabled: value === "" || field.disabled,
      run: () => {
        prepare();
        field.select();
      },
    },
  ];
}

function cellEntries(cell: Element, copyText: MenuContext["copyText"]): MenuEntry[] {
  const row = rowTextsOf(cell);
  return [
    { kind: "item", label: "Copy cell", run: () => copyText(cell.textContent) },
    {
      kind: "item",
      label: "Copy row",
      disabled: row === null,
      run: () => copyText(rowText(row ?? [])),
    },
  ];
}

function connectionEntries(
  config: ConnectionConfig,
  status: ConnectionStatus | undefined,
  context: MenuContext,
): MenuEntry[] {
  const connecting = status === "connecting";
  const sessionEntry: MenuEntry =
    status === "connected"
      ? { kind: "item", label: "Disconnect", run: () => context.disconnect(config.id) }
      : connecting
        ? { kind: "item", label: "Connecting…", disabled: true, run: () => undefined }
        : {
            kind: "item",
            label: "Connect",
            run: () => {
              context.connect(config.id);
            },
          };
  const path = config.path ?? "";
  return [
    {
      kind: "item",
      label: "Open connection",
      run: () => {
        context.open(config.id);
      },
    },
    {
      kind: "item",
      label: "Edit connection…",
      disabled: connecting,
      run: () => {
        context.edit(config);
      },
    },
    sessionEntry,
    SEPARATOR,
    { kind: "item", label: "Copy connection name", run: () => context.copyText(config.name) },
    path !== ""
      ? { kind: "item", label: "Copy file path", run: () => context.copyText(path) }
      : { kind: "item", label: "Copy address", run: () => context.copyText(connectionAddress(config)) },
  ];
}

function targetEntries(target: Element, context: MenuContext): MenuEntry[] {
  const cell = cellOf(target);
  if (cell !== null) return cellEntries(cell, context.copyText);

  const owner = target.closest<HTMLElement>("[data-connection-id]");
  const connection = owner === null ? undefined : context.connectionOf(owner.dataset["connectionId"] ?? "");
  if (connection !== undefined) return connectionEntries(connection.config, connection.status, context);

  const link = target.closest("a[href]");
  if (link instanceof HTMLAnchorElement) return [{ kind: "item", label: "Copy link", run: () => context.copyText(link.href) }];

  if (target.closest('[role="dialog"], [role="alertdialog"], dialog') !== null) {
    const text = target.textContent.trim();
    return [{ kind: "item", label: "Copy text", disabled: text === "", run: () => context.copyText(text) }];
  }

  const refreshable =
    context.screen === "dashboard" || (context.screen === "connection" && context.sessionOnScreen);
  return [
    { kind: "item", label: "Refresh view", disabled: !refreshable, run: context.refresh },
    SEPARATOR,
    { kind: "item", label: "New connection…", run: context.newConnection },
    { kind: "item", label: "Search…", run: context.openPalette },
    { kind: "item", label: "Dashboard", run: context.showDashboard },
    { kind: "item", label: "Settings", run: context.showSettings },
  ];
}

/** The menu for an element; the page's text selection, when there is one, is offered first. */
export function contextMenuEntries(target: Element, context: MenuContext, selection: string): MenuEntry[] {
  const field = textFieldOf(target);
  if (field !== undefined) return fieldMenuEntries(field, context);
  const entries = targetEntries(target, context);
  if (selection === "") return entries;
  return [
    { kind: "item", label: "Copy selection", shortcut: `${context.modifier}C`, run: () => context.copyText(selection) },
    SEPARATOR,
    ...entries,
  ];
}
