/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The page is served by the backend from its embedded copy of dist/ (and, in development, from the
// dev server on port 1420). Vitest runs the logic tests under jsdom.
// The Markdown parsing worker has no document: a package whose browser build decodes character references
// through one takes its plain build there.
const workerBuilds = {
  name: "worker-builds",
  enforce: "pre" as const,
  resolveId(source: string) {
    if (source === "decode-named-character-reference") return fileURLToPath(new URL("./node_modules/decode-named-character-reference/index.js", import.meta.url));
    return null;
  },
};

export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, sourcemap: false },
  // Module workers share the page's chunks: the diff highlighter's grammars load one by one, on demand.
  worker: { format: "es", plugins: () => [workerBuilds] },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
