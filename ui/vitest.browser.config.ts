import { defineConfig } from "vitest/config";

// Whole-page suites: headless Chromium (through playwright-core) against the built page, served
// either by a small test server or by the real backend.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60_000,
    // Pages and the backend answer within a second on an idle machine; a busy CI machine gets room.
    expect: { poll: { timeout: 10_000, interval: 50 } },
    hookTimeout: 60_000,
    // Each file has its own browser profile, servers and ports, so two files can run side by side.
    fileParallelism: true,
    maxWorkers: 2,
  },
});
