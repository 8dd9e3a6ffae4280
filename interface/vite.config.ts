/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The executable embeds dist/ as an asset table keyed by path: one page, the
// start-up bundle that sends the start-up handshake, the interface's boot chunk
// and the main frame's chunk fetched while the back end answers it, the chunks of the screens and dialogs fetched when they first open,
// one style sheet, the clipboard module, the fonts and the
// wordmark, and the browser demo's module. scripts/verify-dist.mjs checks that layout after every build.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    // Font subsets under 4 KiB (the cyrillic-ext faces, one JetBrains Mono
    // woff2) ride inside the style sheet as data addresses; the content
    // policy allows data: fonts. Everything larger is a file of the table.
    assetsInlineLimit: 4096,
    // Chunks are answered from memory by the host, so their imports are not
    // worth preload links or their polyfill in the start-up bundle.
    modulePreload: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        // The host's clipboard module keeps its own name; every other chunk is
        // named after its first module.
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.endsWith("/src/backend/clipboard.ts") === true
            ? "assets/dist-js-[hash].js"
            : chunk.facadeModuleId?.endsWith("/src/demo/DemoBackend.ts") === true
              ? "assets/demo-[hash].js"
              : "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        // Escaped to ASCII, a chunk's source is kept by the web view as one byte per
        // character; a single "…" in it would otherwise make the whole text two per character.
        charset: "ascii",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "lint/**/*.test.ts"],
    setupFiles: ["src/testSetup.ts"],
    restoreMocks: true,
  },
});
