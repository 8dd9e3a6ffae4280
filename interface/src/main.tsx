import "@fontsource/manrope/300.css";
import "@fontsource/manrope/400.css";
import "@fontsource/manrope/500.css";
import "@fontsource/manrope/600.css";
import "@fontsource/space-grotesk/500.css";
import "@fontsource/jetbrains-mono/400.css";
import "./styles/tokens.css";
import "./styles/app.css";
import "./styles/frame.css";
import "./styles/dashboard.css";
import "./styles/views.css";
import "./styles/console.css";
import "./styles/settings.css";

import { backendClient } from "./backend/BackendClient";
import { runsInHost } from "./backend/bridge";
import { startInterface } from "./state/startup";

// The start-up handshake's request leaves before React and the screens are even
// fetched: the back end prepares the profile while the page loads its code.
const started = startInterface({ client: backendClient, inHost: runsInHost, storage: window.localStorage });

import("./boot")
  .then(({ boot }) => {
    boot(started);
  })
  .catch((failure: unknown) => {
    // Without its code the page cannot draw the recovery screen; it says so plainly.
    document.body.textContent = `Tavolk could not load its interface: ${String(failure)}`;
  });
