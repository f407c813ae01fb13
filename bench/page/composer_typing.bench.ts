// Typing in the composer while an agent streams: 300 keys typed into the built page with one workspace
// open while agent messages arrive over the routed events socket (a delta every 8 ms, a new message
// every 40 deltas). For each key it reports the work the key costs on the main thread (from its keydown
// until its input event has been handled, React's render and effects included) and the time until the
// next frame starts. The floor is the same typing into a bare textarea of a page of the same origin
// with nothing streaming.
// A second run does the same against the real program: `korvanth --headless` (build/debug) with a real
// git repository and the real Codex CLI, whose loopback model server streams a long answer a delta every
// 8 ms while the keys are typed.
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts composer_typing
import { join } from "node:path";
import { it } from "vitest";
import type { Page } from "playwright-core";
import { freePort, hasBackend, invokeBackend, makeBackendHome, startBackend, waitUntilLive } from "../../ui/tests/browser/support/backend";
import { launchChromium } from "../../ui/tests/browser/support/chromium";
import { realCodexBinary, startFakeModelServer, streamedReply } from "../../ui/tests/browser/support/codex";
import { makeGitRepo } from "../../ui/tests/browser/support/gitRepo";
import { startRoutedHarness } from "../../ui/tests/browser/support/routed";
import { openThreadHandlers } from "./openThread";
import { percentile } from "./figures";

const KEYS = Number(process.env.KORVANTH_BENCH_KEYS ?? 300);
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

const report = (title: string, typed: { keyMs: number[]; frameMs: number[] }, floor: { keyMs: number[]; frameMs: number[] }, extra: string) =>
  console.log(
    [
      title,
      extra,
      `composer while streaming, work per key: ${summary(typed.keyMs)}`,
      `composer while streaming, key to the next frame: ${summary(typed.frameMs)}`,
      `floor (bare textarea, nothing streaming), work per key: ${summary(floor.keyMs)}`,
      `floor, key to the next frame: ${summary(floor.frameMs)}`,
    ].join("\n"),
  );

// The floor: the same typing into a bare textarea of a page of the same origin.
async function floorRun(page: Page) {
  await page.evaluate(() => {
    const area = document.createElement("textarea");
    area.id = "floor";
    document.body.prepend(area);
  });
  await probe(page, "#floor");
  return typeAndRead(page, "#floor");
}

const summary = (values: number[]) =>
  `median ${percentile(values, 0.5).toFixed(2)} ms, p95 ${percentile(values, 0.95).toFixed(2)} ms, max ${Math.max(...values).toFixed(2)} ms, over 16 ms: ${values.filter((ms) => ms >= 16).length} of ${values.length}`;

it("types while an agent streams", { timeout: 300_000 }, async () => {
  const harness = await startRoutedHarness();
  const emit = (payload: unknown) => harness.server.emit("app-server-event", payload);
  let streaming: ReturnType<typeof setInterval> | undefined;
  try {
    // Floor: a bare textarea, nothing streaming.
    const { page: floorPage } = await harness.open({ path: "/?window=about" });
    const floor = await floorRun(floorPage);

    const { page } = await harness.open({
      handlers: {
        ...openThreadHandlers(),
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
    report("routed harness", typed, floor, `keys: ${KEYS}; agent items streamed meanwhile: ${item} (${delta} deltas)`);
  } finally {
    if (streaming) clearInterval(streaming);
    await harness.close();
  }
});

it.skipIf(!hasBackend || realCodexBinary() === null)("types while the real Codex CLI streams", { timeout: 300_000 }, async () => {
  const browser = await launchChromium();
  const home = makeBackendHome();
  const model = await startFakeModelServer();
  model.writeCodexConfig(join(home.root, ".codex"));
  const backend = await startBackend(home, await freePort());
  try {
    const repo = makeGitRepo(home.root, "alpha");
    const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);
    const settings = await invoke("get_app_settings");
    await invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true, lastComposerModelId: "gpt-5.6-sol" } });
    await invoke("add_workspace", { path: repo.path, codex_bin: null, githubId: "", projectId: null });

    const floorPage = await browser.context.newPage();
    await floorPage.goto(`${backend.origin}/?window=about`);
    const floor = await floorRun(floorPage);

    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1300, height: 800 });
    await page.goto(backend.url);
    await page.evaluate(() => localStorage.setItem("korvanth_github_token", "1"));
    await page.reload();
    await waitUntilLive(page);
    await page.getByRole("complementary", { name: "Sidebar" }).getByTestId("worktree-row").filter({ hasText: "alpha" }).click();
    // The home page has a composer too: wait until the workspace is the one on screen.
    await page.getByRole("region", { name: "New task" }).waitFor({ state: "detached" });
    const box = page.getByRole("textbox", { name: "Message" });
    model.addReply(streamedReply(3000, 8));
    await box.fill("Write a long answer");
    await box.press("Enter");
    await page.getByText("word20", { exact: false }).first().waitFor({ timeout: 60_000 });
    await probe(page, "textarea[aria-label=Message]");
    const typed = await typeAndRead(page, "textarea[aria-label=Message]");
    const streamedSoFar = await page.evaluate(() => (document.querySelector("[data-testid=transcript]")?.textContent?.match(/word\d+/g) ?? []).length);
    report("real harness (korvanth --headless, Codex CLI)", typed, floor, `keys: ${KEYS}; words streamed into the transcript by the end of typing: ${streamedSoFar}`);
  } finally {
    await backend.stop();
    await model.close();
    await browser.close();
    home.remove();
  }
});
