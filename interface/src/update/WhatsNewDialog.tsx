import { DialogFrame } from "../components/DialogFrame";
import { releasesUpTo } from "./releaseNotes";

/** The changes of every release up to the running one, newest first. */
export function WhatsNewDialog({ version, onClose }: { version: string | null; onClose: () => void }) {
  return (
    <DialogFrame title="What's new" onClose={onClose}>
      {releasesUpTo(version).map((release) => (
        <section key={release.version} className="release-notes" aria-label={`Tavolk ${release.version}`}>
          <h3>
            Tavolk {release.version}
            {release.version === version && <span className="badge info">This version</span>}
          </h3>
          <ul>
            {release.changes.map((change) => (
              <li key={change}>{change}</li>
            ))}
          </ul>
        </section>
      ))}
    </DialogFrame>
  );
}
