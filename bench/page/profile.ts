// A sampling profile of a page's main thread while a benchmark measures it, written only when
// KORVANTH_BENCH_PROFILE=<prefix> is set: <prefix>-<name>.cpuprofile, for Chromium's DevTools.
import { writeFileSync } from "node:fs";
import type { CDPSession, Page } from "playwright-core";

const prefix = process.env.KORVANTH_BENCH_PROFILE;

// Starts profiling `page` (through `cdp` when the caller has a session open); the answer stops and writes the profile.
export async function startProfile(page: Page, name: string, cdp?: CDPSession): Promise<() => Promise<void>> {
  if (!prefix) return async () => undefined;
  const session = cdp ?? (await page.context().newCDPSession(page));
  await session.send("Profiler.enable");
  await session.send("Profiler.setSamplingInterval", { interval: 200 });
  await session.send("Profiler.start");
  return async () => {
    const { profile } = (await session.send("Profiler.stop")) as { profile: unknown };
    writeFileSync(`${prefix}-${name}.cpuprofile`, JSON.stringify(profile));
    if (!cdp) await session.detach();
  };
}
