/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The executable embeds dist/ as an asset table keyed by path: one page, one
// script bundle, one style sheet, the clipboard module, the fonts and the
// wordmark, plus the browser demo's module. scripts/verify-dist.mjs checks that layout after every build.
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
    // The lazy imports (clipboard, demo) depend only on the bundle, which is
    // already loaded: the page needs no preload links or polyfill.
    modulePreload: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        // Besides the bundle: the host's clipboard module and the browser demo.
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.endsWith("/src/backend/clipboard.ts") === true
            ? "assets/dist-js-[hash].js"
            : chunk.facadeModuleId?.endsWith("/src/demo/DemoBackend.ts") === true
              ? "assets/demo-[hash].js"
              : "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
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
