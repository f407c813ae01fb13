// A sampling profile of a page's main thread while a benchmark measures it, written only when
// KORVANTH_BENCH_PROFILE=<prefix> is set: <prefix>-<name>.cpuprofile, for Chromium's DevTools; or a timeline
// trace, which splits each task into script, style, layout and paint, when KORVANTH_BENCH_TRACE=<file> is set.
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

// Starts a timeline trace of `page` when KORVANTH_BENCH_TRACE=<file> asks for one (else answers null); the answer
// stops it and writes the trace to that file.
export async function startTrace(page: Page): Promise<(() => Promise<void>) | null> {
  const file = process.env.KORVANTH_BENCH_TRACE;
  if (!file) return null;
  const session = await page.context().newCDPSession(page);
  const events: unknown[] = [];
  session.on("Tracing.dataCollected", ({ value }: { value: unknown[] }) => events.push(...value));
  await session.send("Tracing.start", {
    categories: "devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing,v8.execute",
    transferMode: "ReportEvents",
  });
  return async () => {
    const done = new Promise<void>((resolve) => session.once("Tracing.tracingComplete", () => resolve()));
    await session.send("Tracing.end");
    await done;
    writeFileSync(file, JSON.stringify({ traceEvents: events }));
    await session.detach();
  };
}
