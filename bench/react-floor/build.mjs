// Builds a React floor page, one self-contained HTML file, with the interface's own
// Vite, React and ReactDOM, minified for production as the interface is: the React floor
// (page.js) or the grid page (grid.js).
//
//   node build.mjs INTERFACE_DIR OUTPUT_FILE [SCRIPT]
import { writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [interfaceDir, output, script = "page.js"] = process.argv.slice(2);
if (!interfaceDir || !output) {
  console.error("usage: node build.mjs INTERFACE_DIR OUTPUT_FILE [SCRIPT]");
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(path.resolve(interfaceDir), "package.json"));
const { build } = await import(pathToFileURL(require.resolve("vite")).href);
const packageDir = (name) => path.dirname(require.resolve(`${name}/package.json`));

const result = await build({
  configFile: false,
  root: here,
  logLevel: "warn",
  resolve: { alias: { react: packageDir("react"), "react-dom": packageDir("react-dom") } },
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    write: false,
    modulePreload: false,
    rolldownOptions: { input: path.join(here, script) },
  },
});
const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output);
const entry = outputs.find((o) => o.type === "chunk" && o.isEntry);
if (!entry || outputs.filter((o) => o.type === "chunk").length !== 1) {
  console.error("the page did not build into one script");
  process.exit(1);
}
const code = entry.code.replaceAll("</script", "<\\/script");
await writeFile(
  output,
  `<!doctype html><html><body><div id="root"></div><script type="module">${code}</script></body></html>`,
);
