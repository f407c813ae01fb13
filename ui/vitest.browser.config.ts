import { defineConfig } from "vitest/config";

// Whole-page suites: headless Chromium (through playwright-core) against the built page, served
// either by a small test server or by the real backend.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
