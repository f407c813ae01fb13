// Typing in the composer while an agent streams: 300 keys typed into the built page with one workspace
// open while agent messages arrive over the routed events socket (a delta every 8 ms, a new message
// every 40 deltas). For each key it reports the work the key costs on the main thread (from its keydown
// until its input event has been handled, React's render and effects included) and the time until the
// next frame starts. The floor is the same typing into a bare textarea of a page of the same origin
// with nothing streaming.
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts composer_typing
import { it } from "vitest";
import type { Page } from "playwright-core";
import { startRoutedHarness, workspaceRecord } from "../../ui/tests/browser/support/routed";

const KEYS = Number(process.env.KORVANTH_BENCH_KEYS ?? 300);
const REPO = workspaceRecord("w1", "alpha", { connected: true });
const TEXT = "Refactor the session cache so that stale entries are dropped after a reconnect and add a test for it. ".repeat(4).slice(0, KEYS);

// Installs the per-key probes: the key's own work (from its keydown until its input event has been
// handled, React's render and effects included) and the time until the next frame starts.
async function probe(page: Page, selector: string) {
  await page.evaluate((target) => {
    const probeWindow = window as unknown as { keyMs: number[]; frameMs: number[] };
    probeWindow.keyMs = [];
    probeWindow.frameMs = [];
    const element = document.querySelector(target)!;
    element.addEventListener(
      "keydown",
      () => {
        const start = performance.now();
        const done = () => {
          queueMicrotask(() => probeWindow.keyMs.push(performance.now() - start));
          requestAnimationFrame(() => probeWindow.frameMs.push(performance.now() - start));
        };
        window.addEventListener("input", done, { once: true });
      },
      { capture: true },
    );
  }, selector);
}

async function typeAndRead(page: Page, selector: string) {
  await page.locator(selector).focus();
  await page.keyboard.type(TEXT, { delay: 25 });
  await page.waitForTimeout(300);
  return page.evaluate(() => {
    const probeWindow = window as unknown as { keyMs: number[]; frameMs: number[] };
    return { keyMs: probeWindow.keyMs, frameMs: probeWindow.frameMs };
  });
}

const percentile = (values: number[], share: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))] ?? 0;
};
const summary = (values: number[]) =>
  `median ${percentile(values, 0.5).toFixed(2)} ms, p95 ${percentile(values, 0.95).toFixed(2)} ms, max ${Math.max(...values).toFixed(2)} ms, over 16 ms: ${values.filter((ms) => ms >= 16).length} of ${values.length}`;

it("types while an agent streams", { timeout: 300_000 }, async () => {
  const harness = await startRoutedHarness();
  const emit = (payload: unknown) => harness.server.emit("app-server-event", payload);
  let streaming: ReturnType<typeof setInterval> | undefined;
  try {
    // Floor: a bare textarea, nothing streaming.
    const { page: floorPage } = await harness.open({ path: "/?window=about" });
    await floorPage.evaluate(() => {
      const area = document.createElement("textarea");
      area.id = "floor";
      document.body.prepend(area);
    });
    await probe(floorPage, "#floor");
    const floor = await typeAndRead(floorPage, "#floor");

    const { page } = await harness.open({
      handlers: {
        list_workspaces: () => [REPO],
        db_branch_history: () => ({ branch: null, sessions: [] }),
        db_branch_ensure: () => "b1",
        db_session_create: () => null,
        db_session_messages_replace: () => null,
        db_session_get_stats: () => null,
        resume_thread: () => ({ result: { thread: { id: "t1", turns: [] } } }),
        account_rate_limits: () => ({ result: {} }),
        prompts_list: () => [],
        get_git_status: () => ({ branchName: "main" }),
        list_workspace_files: () => Array.from({ length: 2000 }, (_, index) => `src/module${index}/file${index}.ts`),
      },
      viewport: { width: 1300, height: 800 },
    });
    await page.locator('[data-connection="open"]').waitFor();
    await page.getByRole("button", { name: /alpha/ }).click();
    const event = (message: Record<string, unknown>) => emit({ workspace_id: "w1", message });
    event({ method: "thread/started", params: { thread: { id: "t1" } } });
    event({ method: "turn/started", params: { threadId: "t1", turn: { id: "turn1" } } });
    let item = 0;
    let delta = 0;
    let text = "";
    streaming = setInterval(() => {
      if (delta % 40 === 0) {
        if (item > 0) event({ method: "item/completed", params: { threadId: "t1", item: { type: "agentMessage", id: `a${item}`, text } } });
        item += 1;
        text = "";
        event({ method: "item/started", params: { threadId: "t1", item: { type: "agentMessage", id: `a${item}`, text: "" } } });
      }
      delta += 1;
      const piece = `word${delta} `;
      text += piece;
      event({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: `a${item}`, delta: piece } });
    }, 8);
    await page.locator(`[data-item-id="a1"]`).waitFor({ state: "attached" });
    await probe(page, "textarea[aria-label=Message]");
    const typed = await typeAndRead(page, "textarea[aria-label=Message]");
    clearInterval(streaming);
    streaming = undefined;
    console.log(
      [
        `keys: ${KEYS}; agent items streamed meanwhile: ${item} (${delta} deltas)`,
        `composer while streaming, work per key: ${summary(typed.keyMs)}`,
        `composer while streaming, key to the next frame: ${summary(typed.frameMs)}`,
        `floor (bare textarea, nothing streaming), work per key: ${summary(floor.keyMs)}`,
        `floor, key to the next frame: ${summary(floor.frameMs)}`,
      ].join("\n"),
    );
  } finally {
    if (streaming) clearInterval(streaming);
    await harness.close();
  }
});
