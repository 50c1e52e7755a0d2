// Run from ui/ (see run.sh) so that the front end's packages resolve.
import { fileURLToPath } from "node:url";
const ui = fileURLToPath(new URL("../../ui/", import.meta.url));
export default {
  root: ui,
  esbuild: { jsx: "automatic", jsxDev: false },
  resolve: {
    alias: [
      { find: /^react$/, replacement: `${ui}node_modules/react/index.js` },
      { find: /^react\/jsx-runtime$/, replacement: `${ui}node_modules/react/jsx-runtime.js` },
      { find: /^react-dom$/, replacement: `${ui}node_modules/react-dom/index.js` },
      { find: /^react-dom\/client$/, replacement: `${ui}node_modules/react-dom/client.js` },
    ],
  },
  server: { fs: { allow: [fileURLToPath(new URL("../../", import.meta.url))] } },
  test: {
    environment: "jsdom",
    globals: true,
    dir: fileURLToPath(new URL(".", import.meta.url)),
    include: ["**/*.bench.ts"],
    testTimeout: 600000, hookTimeout: 120000,
    // React's production build, as in the shipped page.
    env: { NODE_ENV: "production" },
  },
};
