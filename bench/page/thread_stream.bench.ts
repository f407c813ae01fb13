// The page under a flood of agent output: 10,000 agent messages (item started, three deltas, item
// completed each) pushed over the routed events socket into the built page with one workspace open.
// Reports the page's JS heap halfway and at the end (after a forced collection), its growth over the
// second half, the share of animation frames under 16.7 ms (and under 25 ms, a frame that missed no display
// refresh) while streaming against the same shares of the idle page, the time until the
// last item is in the transcript and the main thread's busy time by kind. The floor is the same frames
// received by a bare WebSocket in a page of the same origin that parses them and keeps each item's text
// by its id, the least any transcript holds: its heap growth over the second half is the data's own.
// The floor and the page run in turns (KORVANTH_BENCH_RUNS pairs, 5 by default; the first of a pair
// alternates), each in a fresh page, so that a change of the machine's load falls on both alike.
// KORVANTH_BENCH_PROFILE=<prefix> also writes a sampling profile of each page to <prefix>-page-<run>.cpuprofile
// and <prefix>-floor-<run>.cpuprofile. KORVANTH_BENCH_HEAP_SNAPSHOTS=<prefix> writes a heap snapshot of each page
// after each heap reading (<prefix>-<run>-half.heapsnapshot and <prefix>-<run>-end.heapsnapshot), for Chromium's
// DevTools: their difference shows what each item keeps. The halfway snapshot falls in the reading's pause.
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts
import { writeFileSync } from "node:fs";
import { it } from "vitest";
import type { Page } from "playwright-core";
import { startRoutedHarness } from "../../ui/tests/browser/support/routed";
import { openThreadHandlers } from "./openThread";
import { median } from "./figures";
import { startProfile } from "./profile";

const ITEMS = Number(process.env.KORVANTH_BENCH_ITEMS ?? 10_000);
const RUNS = Number(process.env.KORVANTH_BENCH_RUNS ?? 5);

function frames(index: number) {
  const id = `a${index}`;
  const params = (extra: Record<string, unknown>) => ({ workspace_id: "w1", message: { ...extra } });
  const text = `Answer ${index}: the quick brown fox jumps over the lazy dog.`;
  return [
    params({ method: "item/started", params: { threadId: "t1", item: { type: "agentMessage", id, text: "" } } }),
    params({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: id, delta: text.slice(0, 10) } }),
    params({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: id, delta: text.slice(0, 30) } }),
    params({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: id, delta: text } }),
    params({ method: "item/completed", params: { threadId: "t1", item: { type: "agentMessage", id, text } } }),
  ];
}

const snapshotPrefix = process.env.KORVANTH_BENCH_HEAP_SNAPSHOTS;

// Writes a heap snapshot of the page when KORVANTH_BENCH_HEAP_SNAPSHOTS is set.
async function heapSnapshot(page: Page, name: string) {
  if (!snapshotPrefix) return;
  const cdp = await page.context().newCDPSession(page);
  const chunks: string[] = [];
  cdp.on("HeapProfiler.addHeapSnapshotChunk", ({ chunk }: { chunk: string }) => chunks.push(chunk));
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  await cdp.detach();
  writeFileSync(`${snapshotPrefix}-${name}.heapsnapshot`, chunks.join(""));
}

async function heapMb(page: Page): Promise<number> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const usage = (await cdp.send("Runtime.getHeapUsage")) as { usedSize: number };
  await cdp.detach();
  return usage.usedSize / 1024 / 1024;
}

// The main thread's busy time by kind, in seconds, from this call until its answer is called (and a profile, when asked).
async function watchMainThread(page: Page, name: string) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const read = async () => {
    const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
    return new Map(metrics.map((metric) => [metric.name, metric.value]));
  };
  const stopProfile = await startProfile(page, name, cdp);
  const start = await read();
  return async () => {
    const end = await read();
    await stopProfile();
    await cdp.detach();
    const spent = (key: string) => (end.get(key) ?? 0) - (start.get(key) ?? 0);
    const layout = spent("LayoutDuration") + spent("RecalcStyleDuration");
    return `busy ${spent("TaskDuration").toFixed(2)} s (scripts ${spent("ScriptDuration").toFixed(2)} s, style and layout ${layout.toFixed(2)} s)`;
  };
}

// Sends the frames of items [from, to) without starving the socket writer.
async function push(emit: (payload: unknown) => void, from: number, to: number) {
  for (let index = from; index < to; index += 1) {
    for (const frame of frames(index)) emit(frame);
    if (index % 200 === 0) await new Promise((done) => setImmediate(done));
  }
}

type Harness = Awaited<ReturnType<typeof startRoutedHarness>>;

interface Run {
  ms: number;
  halfHeap: number;
  endHeap: number;
  busy: string;
}

// Floor: a bare socket in a page of the same origin that parses every frame and keeps the items' text.
async function floorRun(harness: Harness, emit: (payload: unknown) => void, run: number): Promise<Run> {
  const { page } = await harness.open({ path: "/?window=about" });
  await page.evaluate(
    ([token, total]) =>
      new Promise<void>((ready) => {
        type Frame = { payload: { message: { method: string; params: { itemId?: string; delta?: string; item?: { id: string; text: string } } } } };
        const socket = new WebSocket(`ws://${location.host}/events?token=${token}`);
        const texts = new Map<string, string>();
        const floor = window as unknown as { half: Promise<void>; done: Promise<number> };
        let reachedHalf = () => {};
        floor.half = new Promise((resolve) => (reachedHalf = resolve));
        floor.done = new Promise((finish) => {
          let count = 0;
          let start = 0;
          let halfAt = 0;
          let resumedAt = 0;
          socket.onmessage = (message) => {
            const { params } = (JSON.parse(message.data as string) as Frame).payload.message;
            if (params.item) texts.set(params.item.id, params.item.text);
            else if (params.itemId && params.delta) texts.set(params.itemId, params.delta);
            count += 1;
            if (count === 1) start = performance.now();
            if (count === total / 2 + 1) resumedAt = performance.now();
            if (count === total / 2) {
              halfAt = performance.now();
              reachedHalf();
            }
            // The halfway heap reading's pause is left out, as for the page.
            if (count === total) finish(halfAt - start + performance.now() - resumedAt);
          };
        });
        socket.onopen = () => ready();
      }),
    [harness.server.token, ITEMS * 5] as const,
  );
  const watch = await watchMainThread(page, `floor-${run}`);
  await push(emit, 0, ITEMS / 2);
  await page.evaluate(() => (window as unknown as { half: Promise<void> }).half);
  const halfHeap = await heapMb(page);
  await push(emit, ITEMS / 2, ITEMS);
  const ms = await page.evaluate(() => (window as unknown as { done: Promise<number> }).done);
  const busy = await watch();
  const endHeap = await heapMb(page);
  await page.close();
  return { ms, halfHeap, endHeap, busy };
}

// The built page with the thread open, its frames counted idle (the display's jitter puts many just over
// 16.7 ms) and while streaming.
async function pageRun(harness: Harness, emit: (payload: unknown) => void, run: number): Promise<Run & { intervals: number[]; idle: number[] }> {
  const { page } = await harness.open({ handlers: openThreadHandlers(), viewport: { width: 1300, height: 800 } });
  await page.locator('[data-connection="open"]').waitFor();
  await page.getByRole("button", { name: /alpha/ }).click();
  await page.evaluate(() => {
    const intervals: number[] = [];
    let last = performance.now();
    const tick = (now: number) => {
      intervals.push(now - last);
      last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    (window as unknown as { intervals: number[] }).intervals = intervals;
  });
  await page.waitForTimeout(3000);
  const idle = await page.evaluate(() => (window as unknown as { intervals: number[] }).intervals.splice(0));
  const lastItem = (index: number) => page.locator(`[data-item-id="a${index}"]`).waitFor({ state: "attached", timeout: 600_000 });
  const watch = await watchMainThread(page, `page-${run}`);
  const started = Date.now();
  await push(emit, 0, ITEMS / 2);
  await lastItem(ITEMS / 2 - 1);
  // The halfway reading (a forced collection) is the benchmark's own work, not the page's: left out.
  const readingStarted = Date.now();
  const halfHeap = await heapMb(page);
  await heapSnapshot(page, `${run}-half`);
  const readingMs = Date.now() - readingStarted;
  await push(emit, ITEMS / 2, ITEMS);
  await lastItem(ITEMS - 1);
  const ms = Date.now() - started - readingMs;
  const busy = await watch();
  const endHeap = await heapMb(page);
  await heapSnapshot(page, `${run}-end`);
  const intervals = await page.evaluate(() => (window as unknown as { intervals: number[] }).intervals);
  await page.close();
  return { ms, halfHeap, endHeap, busy, intervals, idle };
}

const share = (values: number[], limit: number) => values.filter((ms) => ms < limit).length / Math.max(1, values.length);
const percent = (value: number) => `${(value * 100).toFixed(1)}%`;
const growth = (run: Run) => (run.endHeap - run.halfHeap) / run.halfHeap;

it(`streams ${ITEMS} agent items`, { timeout: 3_600_000 }, async () => {
  const harness = await startRoutedHarness();
  const emit = (payload: unknown) => harness.server.emit("app-server-event", payload);
  try {
    const floors: Run[] = [];
    const pages: Awaited<ReturnType<typeof pageRun>>[] = [];
    for (let run = 0; run < RUNS; run += 1) {
      if (run % 2 === 0) {
        floors.push(await floorRun(harness, emit, run));
        pages.push(await pageRun(harness, emit, run));
      } else {
        pages.push(await pageRun(harness, emit, run));
        floors.push(await floorRun(harness, emit, run));
      }
    }
    const ratios = pages.map((page, run) => page.ms / floors[run].ms);
    const lines = [`items: ${ITEMS} (${ITEMS * 5} events), ${RUNS} runs of the page and the floor in turns`];
    pages.forEach((page, run) => {
      const floor = floors[run];
      lines.push(
        `run ${run + 1}: page ${page.ms} ms, floor ${floor.ms.toFixed(0)} ms (${ratios[run].toFixed(2)}x); frames under 25 ms ${percent(share(page.intervals, 25))} (idle ${percent(share(page.idle, 25))}), under 16.7 ms ${percent(share(page.intervals, 16.7))} (idle ${percent(share(page.idle, 16.7))}); heap ${page.halfHeap.toFixed(1)} -> ${page.endHeap.toFixed(1)} MB (${percent(growth(page))}), floor ${floor.halfHeap.toFixed(1)} -> ${floor.endHeap.toFixed(1)} MB`,
        `  main thread: page ${page.busy}; floor ${floor.busy}`,
      );
    });
    lines.push(
      `page against the floor: median ${median(ratios).toFixed(2)}x (runs ${ratios.map((ratio) => ratio.toFixed(2)).join(", ")})`,
      `frames under 25 ms while streaming: median ${percent(median(pages.map((page) => share(page.intervals, 25))))}; heap growth over the second half: median ${percent(median(pages.map(growth)))}`,
    );
    console.log(lines.join("\n"));
  } finally {
    await harness.close();
  }
});
