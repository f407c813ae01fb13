import { defineConfig } from "vitest/config";

// The page's browser benchmarks under bench/page/: figures printed, nothing asserted.
export default defineConfig({
  test: {
    environment: "node",
    root: "..",
    include: ["bench/page/**/*.bench.ts"],
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
});
