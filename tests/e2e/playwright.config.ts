import { defineConfig } from "@playwright/test";

// Debian's Chromium, headless, with everything that would reach the network
// on its own switched off. Playwright gives every run a fresh profile.
export default defineConfig({
  testDir: ".",
  testMatch: /.*\.e2e\.ts$/,
  workers: 1,
  timeout: 30_000,
  reporter: [["list"]],
  use: {
    headless: true,
    viewport: { width: 1180, height: 780 },
    locale: "it-IT",
    launchOptions: {
      executablePath: process.env.NORVA_CHROMIUM ?? "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
