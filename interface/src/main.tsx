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

import { createRoot } from "react-dom/client";
import { App } from "./App";
import { backendClient } from "./backend/BackendClient";
import { runsInHost } from "./backend/bridge";
import { createHostServices } from "./backend/hostServices";

const rootElement = document.getElementById("root");
if (rootElement === null) throw new Error("The page has no root element.");

// No StrictMode: its doubled effects would send initialize_settings twice,
// and the back end's start-up handshake is not meant to run twice at once.
createRoot(rootElement).render(
  <App client={backendClient} host={createHostServices(runsInHost)} storage={window.localStorage} />,
);
