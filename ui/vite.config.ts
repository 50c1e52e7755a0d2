import react from "@vitejs/plugin-react";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { pruneUnusedStyles } from "./tools/pruneStyles";

// The build's identity (product name, identifier, program names; not the version, which the page
// asks the backend for), which CMake writes into the build folder: named by DZ_IDENTITY_JSON (the
// CMake build), else found in DZ_BUILD_DIR or build/main.
function buildIdentity(): Record<string, string> {
  const here = fileURLToPath(new URL(".", import.meta.url));
  const candidates = [
    process.env.DZ_IDENTITY_JSON,
    process.env.DZ_BUILD_DIR && resolve(process.env.DZ_BUILD_DIR, "generated/build_identity.json"),
    resolve(here, "../build/main/generated/build_identity.json"),
  ].filter((p): p is string => !!p);
  const found = candidates.find((p) => existsSync(p));
  if (!found)
    throw new Error(
      `build_identity.json not found (looked at ${candidates.join(", ")}): configure the CMake build first`,
    );
  return JSON.parse(readFileSync(found, "utf8"));
}

const identity = buildIdentity();

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

export default defineConfig({
  plugins: [
    react(),
    {
      name: "dz-identity",
      transformIndexHtml: (html) => html.replaceAll("%DZ_PRODUCT_NAME%", escapeHtml(identity.productName)),
    },
    pruneUnusedStyles(),
  ],
  define: { __DZ_IDENTITY__: JSON.stringify(identity) },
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
    include: ["src/**/*.test.{ts,tsx}", "tools/**/*.test.ts"],
    setupFiles: ["src/testSetup.ts"],
    // Full-window renders take seconds on a loaded two-core runner.
    testTimeout: 20000,
  },
});
