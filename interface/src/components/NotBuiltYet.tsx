// Screens and dialogs that the frame already opens but that are built later.
// Each says so plainly instead of pretending to work.

import { DialogFrame } from "./DialogFrame";

export function SettingsPlaceholder() {
  return (
    <section className="settings-screen">
      <h1>Settings</h1>
      <p className="not-built">The settings screen is not built yet.</p>
    </section>
  );
}

export function DialogPlaceholder({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <DialogFrame title={title} onClose={onClose}>
      <p className="not-built">{`“${title}” is not built yet.`}</p>
    </DialogFrame>
  );
}
