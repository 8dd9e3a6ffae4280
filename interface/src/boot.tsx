import { createRoot } from "react-dom/client";
import { App } from "./App";
import { backendClient } from "./backend/BackendClient";
import { runsInHost } from "./backend/bridge";
import { createHostServices } from "./backend/hostServices";
import type { StartupOutcome } from "./state/startup";

/** Draws the interface once its code is loaded; `started` is the handshake already under way. */
export function boot(started: Promise<StartupOutcome>) {
  const rootElement = document.getElementById("root");
  if (rootElement === null) throw new Error("The page has no root element.");
  // No StrictMode: its doubled effects would send initialize_settings twice,
  // and the back end's start-up handshake is not meant to run twice at once.
  createRoot(rootElement).render(
    <App
      client={backendClient}
      host={createHostServices(runsInHost)}
      storage={window.localStorage}
      started={started}
    />,
  );
}
