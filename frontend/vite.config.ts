import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The managed relay's host-name marker; the CMake build passes the program's own build setting.
const relayMarker = process.env.ORVELLO_MANAGED_RELAY_MARKER ?? "relay.orvello.example";

// Three long-lived chunks beside the application: the component framework (with the dialog
// primitives, the icons and the stores), the Markdown renderer, and the diff view with its
// worker.
function chunkOf(id: string): string | undefined {
  if (!id.includes("/node_modules/")) return undefined;
  if (/\/node_modules\/(react-diff-viewer-continued|@emotion|diff|refractor|hastscript|hast-util-parse-selector|classnames|memoize-one|js-yaml|argparse|stylis|hoist-non-react-statics|react-is|@babel\/runtime)\//.test(id)) {
    return "diff";
  }
  if (/\/node_modules\/(react-markdown|remark-|micromark|mdast-|hast-|unist-|unified|vfile|property-information|space-separated|comma-separated|html-url-attributes|bail|trough|devlop|decode-named|character-|ccount|markdown-table|longest-streak|zwitch|trim-lines|is-plain-obj|estree-util|style-to|inline-style|escape-string)/.test(id)) {
    return "markdown";
  }
  return "framework";
}

export default defineConfig({
  plugins: [react()],
  base: "/",
  define: {
    __ORVELLO_RELAY_MARKER__: JSON.stringify(relayMarker.toLowerCase()),
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // Everything goes through files: the page's policy allows no inline script or data: script.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { manualChunks: chunkOf },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    testTimeout: 30_000,
  },
});
