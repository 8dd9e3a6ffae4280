// The React floor's page: React and ReactDOM render one component, whose effect makes the
// one bridge call, as the interface's first screen does. Built by build.mjs.
import { createElement, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";

function Floor() {
  const [text, setText] = useState("starting");
  useEffect(() => {
    window.webkit.messageHandlers.tavolk
      .postMessage(JSON.stringify({ command: "initialize_settings", args: {} }))
      .then((answer) => setText(JSON.parse(answer).ok ? "ready" : "failed"));
  }, []);
  return createElement("div", null, text);
}

createRoot(document.getElementById("root")).render(createElement(Floor));
