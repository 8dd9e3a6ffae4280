import { Info } from "lucide-react";

/** Says plainly, at the window's bottom right, that the page shows the demo's captured data. */
export function BrowserNotice() {
  return (
    <p className="browser-notice info" role="status">
      <Info aria-hidden="true" size={14} />
      <span>Demo data — run the desktop app to connect to real databases</span>
    </p>
  );
}
