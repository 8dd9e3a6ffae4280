// Checks that dist/ has the layout the executable's asset table is built
// from: the page, the start-up bundle, the interface's boot chunk, the script
// chunks loaded when a screen first opens, one style sheet, the clipboard module, the wordmark and the
// font files, each named as the page, the scripts and the style sheet
// reference it. Exits non-zero with every fault found.

import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const dist = process.env.DIST ?? new URL("../dist/", import.meta.url).pathname;
const faults = [];
const fault = (text) => faults.push(text);

const HASH = "[A-Za-z0-9_-]{8}";
const FAMILIES = {
  manrope: { weights: ["300", "400", "500", "600"], subsets: ["cyrillic-ext", "cyrillic", "greek", "vietnamese", "latin-ext", "latin"] },
  "space-grotesk": { weights: ["500"], subsets: ["vietnamese", "latin-ext", "latin"] },
  "jetbrains-mono": { weights: ["400"], subsets: ["cyrillic-ext", "cyrillic", "greek", "vietnamese", "latin-ext", "latin"] },
};
const FAMILY_NAMES = { Manrope: "manrope", "Space Grotesk": "space-grotesk", "JetBrains Mono": "jetbrains-mono" };
const FONT_FILE = new RegExp(`^(${Object.keys(FAMILIES).join("|")})-([a-z-]+?)-(\\d{3})-normal-${HASH}\\.(woff2|woff)$`);

const top = readdirSync(dist).sort();
if (top.join(",") !== "Tavolk.svg,assets,index.html") fault(`dist/ holds ${top.join(", ")}`);

const assets = readdirSync(join(dist, "assets")).sort();
const only = (pattern, what) => {
  const found = assets.filter((name) => new RegExp(`^${pattern}$`).test(name));
  if (found.length !== 1) fault(`expected one ${what}, found ${found.length}`);
  return found[0] ?? "";
};
const bundle = only(`index-${HASH}\\.js`, "script bundle");
const styles = only(`index-${HASH}\\.css`, "style sheet");
const clipboard = only(`dist-js-${HASH}\\.js`, "clipboard module");
const demo = only(`demo-${HASH}\\.js`, "browser demo module");
const CHUNK = new RegExp(`^[A-Za-z][A-Za-z0-9_-]*-${HASH}\\.js$`);
const chunks = assets.filter((name) => CHUNK.test(name) && name !== bundle && name !== clipboard);

const fontFiles = new Set();
for (const name of assets) {
  if (name === bundle || name === styles || name === clipboard || chunks.includes(name)) continue;
  const match = FONT_FILE.exec(name);
  const family = match && FAMILIES[match[1]];
  if (!family || !family.subsets.includes(match[2]) || !family.weights.includes(match[3])) {
    fault(`unexpected file assets/${name}`);
  } else {
    fontFiles.add(`/assets/${name}`);
  }
}

// The page: the two hashed names, in this order, and nothing inline.
const page = readFileSync(join(dist, "index.html"), "utf8");
const expectedHead =
  `<script type="module" crossorigin src="/assets/${bundle}"></script>\\s*` +
  `<link rel="stylesheet" crossorigin href="/assets/${styles}">`;
if (!new RegExp(expectedHead).test(page)) fault("index.html does not load the bundle and then the style sheet");
if (!page.includes('<html lang="en">')) fault('index.html lacks lang "en"');
if (!page.includes('<div id="root"></div>')) fault('index.html lacks the empty "root" element');
if ((page.match(/<script/g) ?? []).length !== 1 || /<style|\sstyle=/.test(page)) fault("index.html holds inline script or style");

// The start-up bundle sends the handshake and then fetches the interface's
// code, the boot chunk; the demo is fetched only in a browser.
const readAsset = (name) => (name === "" ? "" : readFileSync(join(dist, "assets", name), "utf8"));
const bundleText = readAsset(bundle);
const boot = chunks.find((name) => name.startsWith("boot-")) ?? "";
if (boot === "" || !bundleText.includes(`./${boot}`)) fault("the bundle does not import the boot chunk");
if (!bundleText.includes(`./${demo}`)) fault(`the bundle does not import ./${demo}`);

// Every script another script names is stored (an unknown path would be
// answered with the page), and every chunk is named by some script.
const scripts = new Map([bundle, clipboard, ...chunks].map((name) => [name, readAsset(name)]));
const named = new Set();
for (const [name, text] of scripts) {
  for (const [, target] of text.matchAll(/["'`]\.\/([^"'`/]+\.js)["'`]/g)) {
    named.add(target);
    if (!scripts.has(target)) fault(`assets/${name} names a missing script ./${target}`);
  }
}
for (const chunk of [...chunks, clipboard]) if (!named.has(chunk)) fault(`no script loads assets/${chunk}`);

// Font faces: exactly the listed families, weights and subsets, each with
// font-display swap, a unicode range, and woff2 then woff.
const css = readAsset(styles);
const faces = css.match(/@font-face\s*\{[^}]*\}/g) ?? [];
const facesPerWeight = new Map();
const referenced = new Set();
for (const face of faces) {
  const family = FAMILY_NAMES[/font-family:\s*["']?([^;"']+)/.exec(face)?.[1] ?? ""];
  const weight = /font-weight:\s*(\d+)/.exec(face)?.[1];
  const urls = [...face.matchAll(/url\(([^)]*)\)\s*format\(["']?(woff2?)["']?\)/g)];
  if (!/font-display:\s*swap/.test(face) || !/unicode-range:/.test(face)) fault(`a font face lacks swap or a range: ${face.slice(0, 80)}`);
  if (urls.length !== 2 || urls[0][2] !== "woff2" || urls[1][2] !== "woff") fault(`a ${family} ${weight} face does not list woff2 then woff`);
  for (const [, url] of urls) {
    if (url.startsWith("data:")) continue;
    referenced.add(url);
    if (!fontFiles.has(url)) fault(`the style sheet names a missing file ${url}`);
  }
  const key = `${family} ${weight}`;
  facesPerWeight.set(key, (facesPerWeight.get(key) ?? 0) + 1);
}
// One face per subset for every listed weight, and no other face.
const expectedFaces = new Map(
  Object.entries(FAMILIES).flatMap(([family, { weights, subsets }]) =>
    weights.map((weight) => [`${family} ${weight}`, subsets.length]),
  ),
);
for (const key of new Set([...expectedFaces.keys(), ...facesPerWeight.keys()])) {
  const found = facesPerWeight.get(key) ?? 0;
  if (found !== (expectedFaces.get(key) ?? 0)) fault(`${key}: ${found} font faces, expected ${expectedFaces.get(key) ?? 0}`);
}
for (const file of fontFiles) if (!referenced.has(file)) fault(`no font face uses ${file}`);

const wordmark = readFileSync(join(dist, "Tavolk.svg"), "utf8");
if (!wordmark.includes('viewBox="0 0 1023.02 119.08"') || /<text|fill="/.test(wordmark)) fault("Tavolk.svg is not the plain wordmark");

if (faults.length > 0) {
  console.error(`dist/ does not have the embedded layout:\n  ${faults.join("\n  ")}`);
  process.exit(1);
}
const size = (path) => statSync(join(dist, path)).size;
console.log(
  `dist/ verified: index.html, assets/${bundle} (${size(`assets/${bundle}`)} B), ` +
    `${chunks.length} chunks (${chunks.reduce((sum, name) => sum + size(`assets/${name}`), 0)} B), ` +
    `assets/${styles} (${size(`assets/${styles}`)} B), assets/${clipboard}, assets/${demo} (${size(`assets/${demo}`)} B), Tavolk.svg, ` +
    `${fontFiles.size} font files, ${faces.length} font faces`,
);
