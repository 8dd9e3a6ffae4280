import { CornerDownLeft, Search } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { matchPalette } from "../model/palette";
import { useModal } from "./useModal";

export interface PaletteCommand {
  id: string;
  group: string;
  label: string;
  hint?: string;
  keywords?: string;
  icon: ReactNode;
  run: () => void;
}

export interface CommandPaletteProps {
  commands: readonly PaletteCommand[];
  onClose: () => void;
}

/** The search dialog over connections, views and actions (⌘K). */
export function CommandPalette({ commands, onClose }: CommandPaletteProps) {
  const [query, setQuery] = useState("");
  const [highlighted, setHighlighted] = useState(0);
  const panel = useRef<HTMLElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();
  const matches = useMemo(() => matchPalette(query, commands), [query, commands]);
  // As the dialogs are: Tab stays in the palette, Escape closes it, focus goes back where it was.
  useModal(panel, { onClose });

  useEffect(() => {
    list.current?.querySelector(`[data-index="${highlighted}"]`)?.scrollIntoView({ block: "nearest" });
  }, [highlighted]);

  const choose = (command: PaletteCommand | undefined) => {
    if (command === undefined) return;
    onClose();
    command.run();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setHighlighted((index) => Math.min(index + 1, matches.length - 1));
        break;
      case "ArrowUp":
        event.preventDefault();
        setHighlighted((index) => Math.max(index - 1, 0));
        break;
      case "Enter":
        event.preventDefault();
        choose(matches[highlighted]?.entry);
        break;
    }
  };

  const optionId = (index: number) => `${listId}-${index}`;

  return (
    <div
      className="dialog-backdrop palette-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <section
        ref={panel}
        className="palette"
        role="dialog"
        aria-modal="true"
        aria-label="Search"
        // Focusable by script only: where focus returns when the focused element goes away.
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div className="palette-field">
          <Search aria-hidden="true" size={16} />
          <input
            type="text"
            autoFocus
            aria-label="Search"
            placeholder="Search connections, views and actions…"
            role="combobox"
            // "Nothing matches" removes the list: then nothing is open and nothing is controlled.
            aria-expanded={matches.length > 0}
            aria-controls={matches.length > 0 ? listId : undefined}
            aria-activedescendant={matches.length > 0 ? optionId(highlighted) : undefined}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setHighlighted(0);
            }}
          />
          <kbd>esc</kbd>
        </div>
        {matches.length === 0 ? (
          <p className="palette-empty">Nothing matches “{query}”.</p>
        ) : (
          <ul className="palette-list" role="listbox" id={listId} aria-label="Results" ref={list}>
            {matches.map(({ entry, heading }, index) => (
              <li key={entry.id} role="presentation">
                {heading !== undefined && (
                  <div className="palette-heading" role="presentation">
                    {heading}
                  </div>
                )}
                <div
                  id={optionId(index)}
                  data-index={index}
                  role="option"
                  aria-selected={index === highlighted}
                  className={index === highlighted ? "palette-entry highlighted" : "palette-entry"}
                  onMouseMove={() => {
                    if (index !== highlighted) setHighlighted(index);
                  }}
                  onClick={() => {
                    choose(entry);
                  }}
                >
                  <span className="palette-icon">{entry.icon}</span>
                  <span className="palette-label">{entry.label}</span>
                  {entry.hint !== undefined && <span className="palette-hint">{entry.hint}</span>}
                  {index === highlighted && <CornerDownLeft className="palette-enter" aria-hidden="true" size={14} />}
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
