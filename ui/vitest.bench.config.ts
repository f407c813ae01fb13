import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The page's browser benchmarks under bench/page/: figures printed, nothing asserted.
export default defineConfig({
  cacheDir: fileURLToPath(new URL("./node_modules/.vite", import.meta.url)),
  test: {
    environment: "node",
    root: "..",
    include: ["bench/page/**/*.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
});
