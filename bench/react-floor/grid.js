// A page of the interface's heaviest kind for the floor window: React mounts a 1000-row,
// 10-column result grid under a 600-point SVG line chart, sorts the grid the other way,
// and draws three more chart frames, then makes the one bridge call. The start-up
// benchmark runs it with the window's JavaScript policy and with JavaScriptCore's defaults
// (--grid 1), so the ratio of the two is what the policy costs a first render of a large
// result. Built by build.mjs.
import { createElement as h } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

const COLUMNS = 10;
const rows = Array.from({ length: 1000 }, (_, i) =>
  Array.from({ length: COLUMNS }, (_, c) =>
    c % 3 === 0 ? i * 37 + c : `value ${i}-${c} ${"x".repeat((i * c) % 17)}`,
  ),
);

function Cell({ value }) {
  const numeric = typeof value === "number";
  return h(
    "td",
    { className: numeric ? "number" : "text", title: String(value) },
    numeric ? value.toLocaleString("en-US") : value,
  );
}

function Row({ row, index }) {
  return h(
    "tr",
    { className: index % 2 ? "odd" : "even" },
    row.map((value, c) => h(Cell, { key: c, value })),
  );
}

function Grid({ order }) {
  const sorted = [...rows].sort((a, b) => order * (a[0] - b[0]));
  return h("table", null, h("tbody", null, sorted.map((row, i) => h(Row, { key: row[0], row, index: i }))));
}

function Chart({ frame }) {
  let d = "";
  for (let i = 0; i < 600; i++) {
    const y = 50 + 40 * Math.sin((i + frame) / 20) * Math.cos(i / 50);
    d += `${i ? "L" : "M"}${i},${y.toFixed(1)}`;
  }
  return h("svg", { width: 600, height: 100 }, h("path", { d, fill: "none", stroke: "blue" }));
}

const root = createRoot(document.getElementById("root"));
const draw = (frame, order) =>
  flushSync(() => root.render(h("div", null, h(Chart, { frame }), h(Grid, { order }))));
draw(0, 1);
draw(1, -1);
for (let frame = 2; frame < 5; frame++) draw(frame, -1);
window.webkit.messageHandlers.tavolk.postMessage(
  JSON.stringify({ command: "initialize_settings", args: {} }),
);
