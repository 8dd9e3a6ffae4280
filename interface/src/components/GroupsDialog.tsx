import { ArrowDown, ArrowUp } from "lucide-react";
import { useId, useState } from "react";
import { flushSync } from "react-dom";
import type { BackendClient } from "../backend/BackendClient";
import { errorMessage } from "../backend/errors";
import type { ConnectionConfig } from "../backend/types";
import { sortByOrder } from "../model/grouping";
import { DialogFrame } from "./DialogFrame";

const GROUP_NAME_LIMIT = 100;

interface Row {
  id: string;
  name: string;
  group: string;
}

export interface GroupsDialogProps {
  connections: readonly ConnectionConfig[];
  client: Pick<BackendClient, "organizeConnections">;
  /** Called after the back end stored the groups; the frame reloads its list. */
  onOrganized: () => void;
  onClose: () => void;
}

/** Names groups and sets the order of the connections, sent with organize_connections. */
export function GroupsDialog({ connections, client, onOrganized, onClose }: GroupsDialogProps) {
  const [rows, setRows] = useState<Row[]>(() =>
    sortByOrder(connections).map((config) => ({ id: config.id, name: config.name, group: config.group ?? "" })),
  );
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const suggestionsId = useId();
  const suggestions = [...new Set(rows.map((row) => row.group.trim()).filter((group) => group !== ""))];

  // A row moved to the top or the bottom disables the arrow just pressed:
  // focus goes to the row's other arrow rather than to the dialog, so the
  // keyboard can carry on moving it.
  const move = (index: number, by: -1 | 1, pressed: HTMLButtonElement) => {
    flushSync(() => {
      setRows((current) => {
        const next = [...current];
        const [row] = next.splice(index, 1);
        if (row !== undefined) next.splice(index + by, 0, row);
        return next;
      });
    });
    if (!pressed.disabled) return;
    const other = by < 0 ? pressed.nextElementSibling : pressed.previousElementSibling;
    if (other instanceof HTMLButtonElement && !other.disabled) other.focus();
  };

  const save = () => {
    setSaving(true);
    setFailure(null);
    const entries = rows.map((row, order) => ({ id: row.id, group: row.group.trim() || null, order }));
    client.organizeConnections(entries).then(
      () => {
        onOrganized();
        onClose();
      },
      (error: unknown) => {
        setFailure(errorMessage(error));
        setSaving(false);
      },
    );
  };

  return (
    <DialogFrame
      title="Connection groups"
      onClose={onClose}
      onSubmit={save}
      footer={
        <>
          {failure !== null && (
            <p className="error-box critical" role="alert">
              {failure}
            </p>
          )}
          <footer className="dialog-footer">
            <button type="button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={saving}>
              {saving ? "Saving…" : "Save groups"}
            </button>
          </footer>
        </>
      }
    >
      <p className="note">Give connections a shared group name. Leave it blank to keep them ungrouped. Arrows set their order.</p>
      <ol className="group-rows">
        {rows.map((row, index) => (
          <li key={row.id} className="group-row">
            <span className="group-row-name">{row.name}</span>
            <input
              type="text"
              aria-label={`Group for ${row.name}`}
              maxLength={GROUP_NAME_LIMIT}
              placeholder="Ungrouped"
              list={suggestionsId}
              value={row.group}
              onChange={(event) => {
                const group = event.target.value;
                setRows((current) => current.map((each) => (each.id === row.id ? { ...each, group } : each)));
              }}
            />
            <button
              type="button"
              className="icon-button"
              aria-label={`Move ${row.name} up`}
              title={`Move ${row.name} up`}
              disabled={index === 0}
              onClick={(event) => {
                move(index, -1, event.currentTarget);
              }}
            >
              <ArrowUp aria-hidden="true" size={14} />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={`Move ${row.name} down`}
              title={`Move ${row.name} down`}
              disabled={index === rows.length - 1}
              onClick={(event) => {
                move(index, 1, event.currentTarget);
              }}
            >
              <ArrowDown aria-hidden="true" size={14} />
            </button>
          </li>
        ))}
      </ol>
      <datalist id={suggestionsId}>
        {suggestions.map((group) => (
          <option key={group} value={group} />
        ))}
      </datalist>
    </DialogFrame>
  );
}
