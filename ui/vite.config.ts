import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";

const pkg = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as { version: string };

// The whole page (script, style sheet, HTML) must stay under this many
// gzipped kilobytes (1 kB = 1000 bytes, as Vite prints them). The aim was
// 120 kB; with every view, both manuals, the English table and the built-in
// catalog the page weighs about 187 kB, so the gate sits just above that to
// stop further growth until the manuals and the English table are read on
// demand instead of travelling in the script.
const kPageBudgetKb = 195;

// The same build is loaded from the window's custom scheme, from `serve`, and
// straight from disk. Browsers refuse module scripts (and crossorigin links)
// from file: pages, so the bundle is emitted as one classic deferred script.
function classicScript(): Plugin {
  return {
    name: "norva-classic-script",
    enforce: "post",
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin/g, "<script defer")
        .replace(/<link rel="stylesheet" crossorigin/g, '<link rel="stylesheet"');
    },
  };
}

// Prints the gzipped weight of the built page and fails the build above the budget.
function pageWeight(): Plugin {
  return {
    name: "norva-page-weight",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      let js = 0;
      let total = 0;
      for (const item of Object.values(bundle)) {
        const bytes = item.type === "chunk" ? Buffer.from(item.code) : Buffer.from(item.source);
        const gz = gzipSync(bytes, { level: 9 }).length;
        total += gz;
        if (item.fileName.endsWith(".js")) js += gz;
      }
      const kb = (n: number) => (n / 1000).toFixed(2);
      console.log(`page weight: JavaScript ${kb(js)} kB gzipped, whole page ${kb(total)} kB gzipped (budget ${kPageBudgetKb} kB)`);
      if (total > kPageBudgetKb * 1000) this.error(`the page weighs ${kb(total)} kB gzipped, over its ${kPageBudgetKb} kB budget`);
    },
  };
}

export default defineConfig({
  base: "./",
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  plugins: [classicScript(), pageWeight()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    target: "es2022",
    // Terser packs the page a few kilobytes tighter than esbuild's minifier.
    minify: "terser",
    terserOptions: { compress: { passes: 2 } },
    // The page is one script by design and its weight has its own gate above.
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      output: { format: "iife", inlineDynamicImports: true },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
