import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { errorMessage } from "../backend/errors";
import { contextMenuEntries, type MenuContext, type MenuEntry } from "../frame/contextMenuEntries";
import { keepInside, menuAnchor, type MenuRequest, type Point } from "../model/menuPlacement";
import { useLatest } from "../frame/useLatest";
import { FOCUSABLE } from "./ScrollingText";

const ALERT_MILLISECONDS = 5000;

interface OpenMenu {
  entries: MenuEntry[];
  anchor: Point;
  /** Where focus goes back when the menu closes. */
  returnFocus: HTMLElement | null;
}

export interface ContextMenuLayerProps {
  context: MenuContext;
  /** Changes whenever the screen, selection, editor, dialog or palette changes; any change closes the menu. */
  closeKey: string;
}

function focusTargetOf(target: Element): HTMLElement | null {
  const focusable = target.closest<HTMLElement>(FOCUSABLE);
  if (focusable !== null && focusable.tabIndex >= 0) return focusable;
  return document.activeElement instanceof HTMLElement ? document.activeElement : null;
}

const enabledIndexes = (entries: readonly MenuEntry[]) =>
  entries.flatMap((entry, index) => (entry.kind === "item" && entry.disabled !== true ? [index] : []));

/** The one context menu of the page: the pointer's menu, the ContextMenu key and Shift+F10. */
export function ContextMenuLayer({ context, closeKey }: ContextMenuLayerProps) {
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [position, setPosition] = useState<Point | null>(null);
  const [alert, setAlert] = useState<{ text: string; at: Point } | null>(null);
  const menuElement = useRef<HTMLDivElement>(null);
  const latestContext = useLatest(context);

  const openMenu = useRef<OpenMenu | null>(null);
  const show = useCallback((next: OpenMenu | null) => {
    openMenu.current = next;
    setMenu(next);
    setPosition(null);
  }, []);
  const close = useCallback(
    (restoreFocus: boolean) => {
      const open = openMenu.current;
      if (open === null) return;
      show(null);
      if (restoreFocus && open.returnFocus?.isConnected === true) open.returnFocus.focus();
    },
    [show],
  );

  // Requests: the pointer's context-menu event, the ContextMenu key, Shift+F10.
  useEffect(() => {
    const openFor = (target: Element, request: MenuRequest) => {
      const selection = window.getSelection()?.toString() ?? "";
      const entries = contextMenuEntries(target, latestContext.current, selection);
      setAlert(null);
      show(
        entries.length === 0
          ? null
          : { entries, anchor: menuAnchor(request, target.getBoundingClientRect()), returnFocus: focusTargetOf(target) },
      );
    };
    const insideMenu = (target: EventTarget | null) =>
      target instanceof Node && menuElement.current?.contains(target) === true;

    const onContextMenu = (event: MouseEvent) => {
      event.preventDefault();
      if (insideMenu(event.target) || !(event.target instanceof Element)) return;
      openFor(event.target, { kind: "pointer", x: event.clientX, y: event.clientY });
    };
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "ContextMenu" && !(event.key === "F10" && event.shiftKey)) return;
      event.preventDefault();
      const target = document.activeElement ?? document.body;
      if (insideMenu(target)) return;
      openFor(target, { kind: "keyboard" });
    };
    document.addEventListener("contextmenu", onContextMenu);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("contextmenu", onContextMenu);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [show, latestContext]);

  // Anything that moves the page's attention elsewhere closes the menu.
  useEffect(() => {
    if (menu === null) return;
    const outside = (event: Event) => {
      if (!(event.target instanceof Node) || menuElement.current?.contains(event.target) !== true) close(false);
    };
    const dismiss = () => {
      close(false);
    };
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("focusin", outside, true);
    window.addEventListener("scroll", dismiss, true);
    window.addEventListener("resize", dismiss);
    window.addEventListener("blur", dismiss);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("focusin", outside, true);
      window.removeEventListener("scroll", dismiss, true);
      window.removeEventListener("resize", dismiss);
      window.removeEventListener("blur", dismiss);
    };
  }, [menu, close]);

  useEffect(() => {
    close(false);
  }, [closeKey, close]);

  // Measure the menu (drawn hidden first) and keep it inside the window.
  useLayoutEffect(() => {
    const element = menuElement.current;
    if (menu === null || element === null || position !== null) return;
    const { width, height } = element.getBoundingClientRect();
    setPosition(keepInside(menu.anchor, { width, height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [menu, position]);

  // Once placed and visible, the first enabled item takes focus.
  useLayoutEffect(() => {
    if (menu === null || position === null) return;
    const first = enabledIndexes(menu.entries)[0];
    if (first !== undefined) menuElement.current?.querySelector<HTMLElement>(`[data-entry="${first}"]`)?.focus();
  }, [menu, position]);

  useEffect(() => {
    if (alert === null) return;
    const timer = window.setTimeout(() => {
      setAlert(null);
    }, ALERT_MILLISECONDS);
    return () => {
      window.clearTimeout(timer);
    };
  }, [alert]);

  if (menu === null) {
    return alert === null ? null : (
      <p className="menu-alert error-box critical" role="alert" style={{ left: alert.at.x, top: alert.at.y }}>
        {alert.text}
      </p>
    );
  }

  const enabled = enabledIndexes(menu.entries);
  const choose = (entry: MenuEntry) => {
    if (entry.kind !== "item" || entry.disabled === true) return;
    const at = position ?? menu.anchor;
    close(true);
    Promise.resolve()
      .then(entry.run)
      .catch((failure: unknown) => {
        setAlert({ text: errorMessage(failure), at });
      });
  };
  const onKeyDown = (event: KeyboardEvent) => {
    const current = enabled.indexOf(Number((document.activeElement as HTMLElement | null)?.dataset["entry"]));
    const focusEntry = (index: number | undefined) => {
      if (index !== undefined) menuElement.current?.querySelector<HTMLElement>(`[data-entry="${index}"]`)?.focus();
    };
    switch (event.key) {
      case "ArrowDown":
        focusEntry(enabled[(current + 1) % enabled.length]);
        break;
      case "ArrowUp":
        focusEntry(enabled[(current - 1 + enabled.length) % enabled.length]);
        break;
      case "Home":
        focusEntry(enabled[0]);
        break;
      case "End":
        focusEntry(enabled.at(-1));
        break;
      case "Escape":
      case "Tab":
        close(true);
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const at = position ?? menu.anchor;
  return (
    <div
      ref={menuElement}
      className="context-menu"
      role="menu"
      aria-label="Context menu"
      style={{ left: at.x, top: at.y, visibility: position === null ? "hidden" : "visible" }}
      onKeyDown={onKeyDown}
    >
      {menu.entries.map((entry, index) =>
        entry.kind === "separator" ? (
          <div key={index} role="separator" className="menu-separator" />
        ) : (
          <button
            key={index}
            type="button"
            role="menuitem"
            tabIndex={-1}
            data-entry={index}
            disabled={entry.disabled === true}
            onClick={() => {
              choose(entry);
            }}
          >
            <span>{entry.label}</span>
            {entry.shortcut !== undefined && <kbd>{entry.shortcut}</kbd>}
          </button>
        ),
      )}
    </div>
  );
}
