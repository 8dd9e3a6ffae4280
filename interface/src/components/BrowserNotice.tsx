import { Info } from "lucide-react";

/** Says plainly that this page has no back end behind it. */
export function BrowserNotice() {
  return (
    <p className="browser-notice info" role="status">
      <Info aria-hidden="true" size={16} />
      <span>
        Tavolk is running in a browser without its back end. Connections, queries and settings
        backups need the desktop app.
      </span>
    </p>
  );
}
