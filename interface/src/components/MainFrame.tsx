import { BrowserNotice } from "./BrowserNotice";
import { Wordmark } from "./Wordmark";

export interface MainFrameProps {
  inHost: boolean;
}

/** The window's frame: the sidebar beside the working area. */
export function MainFrame({ inHost }: MainFrameProps) {
  return (
    <div className="main-frame">
      <aside className="sidebar">
        <header className="sidebar-header">
          <Wordmark />
        </header>
      </aside>
      <main className="canvas">
        {!inHost && <BrowserNotice />}
        <section className="empty-state">
          <h1>No connections yet</h1>
          <p>The connections you add will appear here.</p>
        </section>
      </main>
    </div>
  );
}
