import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // Absolute asset paths: every unknown path is answered with the entry page.
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The pages run under a CSP without inline scripts; keep everything in files.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
