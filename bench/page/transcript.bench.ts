// A long thread in the built page: a stored conversation of 5,000 items (turns of a user message,
// reasoning, commands, a file change with its diff and a Markdown answer) opened from the workspace
// list, then scrolled from the bottom to the top with the mouse wheel.
// Reports the time from the click on the workspace until the newest item is on screen (after the next
// frame), and from the arrival of the stored thread until then, against three floors: the same stored
// thread fetched, parsed and drawn as plain text in the same virtualised list (plainList.ts, the floor of
// the ratio), the same click on a workspace whose thread holds one item, and the
// thread's stored data fetched and parsed by a bare fetch in the page; and the
// share of animation frames under 16.7 ms while scrolling, against the same share while the page sits
// idle for as long.
// The second case does the same against the real program: `korvanth --headless` (KORVANTH_BIN, as the
// browser suites) with the thread stored through its own commands, the page and the floor in turns, each
// in a fresh page, the first of a pair alternating.
// KORVANTH_BENCH_PROFILE=<prefix> also writes a sampling profile of each opening of the long thread
// (<prefix>-routed-open-<run>.cpuprofile, and <prefix>-open-<run>.cpuprofile in the real program) and of its
// scrolling (<prefix>-routed-scroll.cpuprofile, <prefix>-scroll.cpuprofile).
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts transcript
import { it } from "vitest";
import type { Page } from "playwright-core";
import { freePort, hasBackend, invokeBackend, makeBackendHome, startBackend, waitUntilLive } from "../../ui/tests/browser/support/backend";
import { launchChromium } from "../../ui/tests/browser/support/chromium";
import { makeGitRepo } from "../../ui/tests/browser/support/gitRepo";
import { startRoutedHarness, workspaceRecord } from "../../ui/tests/browser/support/routed";
import { loadPlainList } from "./plainListBundle";
import { median, percentile } from "./figures";
import { startProfile } from "./profile";

const ITEMS = Number(process.env.KORVANTH_BENCH_ITEMS ?? 5_000);
const RUNS = Number(process.env.KORVANTH_BENCH_RUNS ?? 5);

const DIFF = ["@@ -1,4 +1,5 @@", " import { run } from './run';", "-const limit = 10;", "+const limit = 20;", "+const retries = 3;", " export function main() {", "   return run(limit);"].join("\n");

// One turn of ten items; the answer is Markdown with a list, inline code and a code block.
function turn(index: number): Record<string, unknown>[] {
  const id = (suffix: string) => `t${index}-${suffix}`;
  const command = (suffix: string, cmd: string) => ({
    id: id(suffix),
    kind: "tool",
    toolType: "commandExecution",
    title: `Command: /bin/bash -lc '${cmd}'`,
    detail: "/repo",
    status: "completed",
    output: "src/run.ts\nsrc/main.ts\n".repeat(4),
  });
  return [
    { id: id("u"), kind: "message", role: "user", text: `Step ${index}: raise the limit in src/main.ts and run the tests` },
    { id: id("r1"), kind: "reasoning", summary: "**Reading the entry point**\n\nThe limit lives in src/main.ts.", content: "" },
    command("c1", "rg -n limit src"),
    command("c2", "cat src/main.ts"),
    { id: id("f"), kind: "tool", toolType: "fileChange", title: "File changes", detail: "M src/main.ts", status: "completed", output: DIFF, changes: [{ path: "/repo/src/main.ts", kind: "update", diff: DIFF }] },
    { id: id("r2"), kind: "reasoning", summary: "**Running the tests**", content: "" },
    command("c3", "npm test"),
    command("c4", "git diff --stat"),
    { id: id("r3"), kind: "reasoning", summary: "**Summarising**", content: "" },
    {
      id: id("a"),
      kind: "message",
      role: "assistant",
      text: `Raised the limit to \`20\` in src/main.ts (turn ${index}).\n\n- added \`retries\`\n- tests pass\n\n\`\`\`ts\nconst limit = 20;\nconst retries = 3;\n\`\`\``,
    },
  ];
}

// Each workspace's thread has its own session id, as threads of different workspaces do.
function history(count: number, session: string) {
  const items: Record<string, unknown>[] = [];
  for (let index = 0; items.length < count; index += 1) items.push(...turn(index));
  items.length = count;
  const messages = items.map((item, sortIndex) => ({ sortIndex, itemId: item.id, kind: item.kind, payloadJson: JSON.stringify(item) }));
  return { lastId: String(items.at(-1)!.id), answer: { branch: { activeSessionId: session }, sessions: [{ id: session, title: "Long thread", updatedAt: 1, messages }] } };
}

// Clicks a workspace and answers the milliseconds until its newest item is attached and painted:
// from the click, and from the moment its stored thread had arrived.
async function openTime(page: Page, name: string, lastId: string, click?: () => Promise<void>): Promise<{ total: number; afterData: number }> {
  await page.evaluate((id) => {
    const scope = window as unknown as { opened: Promise<{ total: number; afterData: number }> };
    scope.opened = new Promise((done) => {
      let start = 0;
      document.addEventListener("click", () => (start = performance.now()), { capture: true, once: true });
      const check = () => {
        if (start && document.querySelector(`[data-item-id="${id}"]`)) {
          requestAnimationFrame(() => {
            const now = performance.now();
            const loads = performance.getEntriesByType("resource").filter((entry) => entry.name.includes("/invoke/db_branch_history"));
            const arrived = (loads.at(-1) as PerformanceResourceTiming | undefined)?.responseEnd ?? start;
            done({ total: now - start, afterData: now - arrived });
          });
          return;
        }
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }, lastId);
  await (click ? click() : page.getByRole("button", { name: new RegExp(name) }).click());
  // A thread that never shows its newest item fails the run instead of holding it.
  await page.locator(`[data-item-id="${lastId}"]`).waitFor({ state: "attached", timeout: 60_000 });
  return page.evaluate(() => (window as unknown as { opened: Promise<{ total: number; afterData: number }> }).opened);
}

// The data floor: the same stored thread fetched and parsed (the answer and every item's JSON) by a
// bare fetch in the page, with nothing drawn.
async function dataFloor(page: Page, token: string): Promise<number> {
  return page.evaluate(async (token) => {
    const start = performance.now();
    const response = await fetch(`${location.origin}/invoke/db_branch_history`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ workspaceId: "w1" }),
    });
    const answer = JSON.parse(await response.text()) as { sessions: { messages: { payloadJson: string }[] }[] };
    for (const row of answer.sessions[0].messages) JSON.parse(row.payloadJson);
    return performance.now() - start;
  }, token);
}

// Frame intervals over `ms` while `act` runs (or the page idles).
async function frames(page: Page, ms: number, act: () => Promise<void>): Promise<number[]> {
  await page.evaluate(() => {
    const scope = window as unknown as { intervals: number[]; stop: boolean };
    scope.intervals = [];
    scope.stop = false;
    let last = performance.now();
    const tick = (now: number) => {
      scope.intervals.push(now - last);
      last = now;
      if (!scope.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const until = Date.now() + ms;
  await act();
  while (Date.now() < until) await page.waitForTimeout(20);
  return page.evaluate(() => {
    const scope = window as unknown as { intervals: number[]; stop: boolean };
    scope.stop = true;
    return scope.intervals.slice(1);
  });
}

// Frame intervals of the idle transcript for 3 s, then while the wheel scrolls it up for 3 s.
async function scrollFrames(page: Page): Promise<{ idle: number[]; scrolling: number[] }> {
  const box = (await page.getByTestId("transcript").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const idle = await frames(page, 3000, async () => undefined);
  const scrolling = await frames(page, 3000, async () => {
    // About 6,000 pixels a second: a quick fling of the wheel, a notch of 100 pixels a frame.
    for (let step = 0; step < 180; step += 1) {
      await page.mouse.wheel(0, -100);
      await page.waitForTimeout(16);
    }
  });
  return { idle, scrolling };
}

const share = (intervals: number[], limit = 16.7) => intervals.filter((ms) => ms < limit).length / Math.max(1, intervals.length);

it(`opens and scrolls a thread of ${ITEMS} items`, { timeout: 600_000 }, async () => {
  const harness = await startRoutedHarness();
  const long = history(ITEMS, "s1");
  const short = history(1, "s2");
  try {
    const openTimes: number[] = [];
    const afterData: number[] = [];
    const floorTimes: number[] = [];
    const floorAfterData: number[] = [];
    const dataTimes: number[] = [];
    const plainTimes: number[] = [];
    const ratios: number[] = [];
    let scrolling: number[] = [];
    let idle: number[] = [];
    const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
      list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true }), workspaceRecord("w2", "beta", { connected: true })],
      db_branch_history: (args) => (args.workspaceId === "w1" ? long.answer : short.answer),
      db_session_get_stats: () => null,
      db_session_messages_replace: () => null,
      account_rate_limits: () => ({ result: {} }),
      prompts_list: () => [],
      get_git_status: () => ({ branchName: "main" }),
    };
    for (let run = 0; run < RUNS; run += 1) {
      // The floor first, in a page of the same origin with the same window size.
      const { page: plainPage } = await harness.open({ path: "/?window=about", handlers, viewport: { width: 1300, height: 900 } });
      await loadPlainList(plainPage);
      const plain = await plainPage.evaluate(([token, lastId]) => (window as unknown as { openPlainList: (token: string, workspaceId: string, lastId: string) => Promise<number> }).openPlainList(token, "w1", lastId), [harness.server.token, long.lastId] as const);
      plainTimes.push(plain);
      const { page } = await harness.open({ handlers, viewport: { width: 1300, height: 900 } });
      await page.locator('[data-connection="open"]').waitFor();
      dataTimes.push(await dataFloor(page, harness.server.token));
      const floor = await openTime(page, "beta", short.lastId);
      floorTimes.push(floor.total);
      floorAfterData.push(floor.afterData);
      const stopOpenProfile = await startProfile(page, `routed-open-${run}`);
      const opened = await openTime(page, "alpha", long.lastId);
      await stopOpenProfile();
      openTimes.push(opened.total);
      ratios.push(opened.total / plain);
      afterData.push(opened.afterData);
      if (run === 0) {
        const stopScrollProfile = await startProfile(page, "routed-scroll");
        ({ idle, scrolling } = await scrollFrames(page));
        await stopScrollProfile();
        const top = await page.getByTestId("transcript").evaluate((element) => element.scrollTop);
        console.log(`scrolled up to scrollTop ${top}`);
      }
      await page.close();
    }
    console.log(
      [
        `items: ${ITEMS}`,
        `open: median ${median(openTimes).toFixed(0)} ms; floor: the same thread as plain text in the same virtualised list, median ${median(plainTimes).toFixed(0)} ms (runs ${plainTimes.map((ms) => ms.toFixed(0)).join(", ")}); ratio median ${median(ratios).toFixed(2)} (runs ${ratios.map((ratio) => ratio.toFixed(2)).join(", ")})`,
        `open: median ${median(openTimes).toFixed(0)} ms (runs ${openTimes.map((ms) => ms.toFixed(0)).join(", ")}); floors: the same click on a thread of one item, median ${median(floorTimes).toFixed(0)} ms; the thread's data fetched and parsed by a bare fetch, median ${median(dataTimes).toFixed(0)} ms`,
        `after the stored thread arrived: median ${median(afterData).toFixed(0)} ms (runs ${afterData.map((ms) => ms.toFixed(0)).join(", ")}); a thread of one item: median ${median(floorAfterData).toFixed(0)} ms`,
        `frames under 16.7 ms while scrolling: ${(share(scrolling) * 100).toFixed(1)}% of ${scrolling.length}; idle floor: ${(share(idle) * 100).toFixed(1)}% of ${idle.length}`,
        // The display's own jitter puts idle frames just over 16.7 ms: a frame that missed no display refresh is under 1.5 periods.
        `frames that missed no refresh (under 25 ms) while scrolling: ${(share(scrolling, 25) * 100).toFixed(1)}%; idle floor: ${(share(idle, 25) * 100).toFixed(1)}%`,
        `frame intervals while scrolling: median ${percentile(scrolling, 0.5).toFixed(1)} ms, 95th percentile ${percentile(scrolling, 0.95).toFixed(1)} ms; idle: median ${percentile(idle, 0.5).toFixed(1)} ms, 95th percentile ${percentile(idle, 0.95).toFixed(1)} ms`,
      ].join("\n"),
    );
  } finally {
    await harness.close();
  }
});

it.skipIf(!hasBackend)(`opens and scrolls a stored thread of ${ITEMS} items in the real program`, { timeout: 600_000 }, async () => {
  const browser = await launchChromium();
  const home = makeBackendHome();
  const backend = await startBackend(home, await freePort());
  const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);
  try {
    const settings = await invoke("get_app_settings");
    await invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true } });
    // Each workspace's thread stored as the page stores one: its branch, its session, then its items whole.
    const stored: Record<string, { workspaceId: string; lastId: string }> = {};
    for (const [name, count] of [["alpha", ITEMS], ["beta", 1]] as const) {
      const repo = makeGitRepo(home.root, name);
      const added = await invoke("add_workspace", { path: repo.path, codex_bin: null, githubId: "", projectId: null });
      // The sidebar opens a repository through its primary worktree: the thread is stored there.
      const listed = (await invoke("list_workspaces")) as { id: string; path: string; parentId?: string | null; kind?: string; worktree?: { branch?: string } | null }[];
      const workspace = listed.find((entry) => entry.parentId === added.id) ?? added;
      const branchName = workspace.worktree?.branch || (await invoke("get_git_status", { workspaceId: workspace.id })).branchName;
      const branchId = await invoke("db_branch_ensure", { workspaceId: workspace.id, path: workspace.path, repoName: name, branchName, workspaceKind: workspace.kind ?? null, parentWorkspaceId: workspace.parentId ?? null });
      const session = `${name}-session`;
      await invoke("db_session_create", { branchId, sessionId: session, title: "Long thread", codingAgent: "codex", model: null });
      const { answer, lastId } = history(count, session);
      const envelopes = answer.sessions[0].messages;
      await invoke("db_session_messages_replace", { sessionId: session, itemsJson: JSON.stringify(envelopes) });
      stored[name] = { workspaceId: workspace.id, lastId };
    }
    const openTimes: number[] = [];
    const plainTimes: number[] = [];
    const ratios: number[] = [];
    const oneItem: number[] = [];
    let scrolling: number[] = [];
    let idle: number[] = [];
    const floorRun = async () => {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 1300, height: 900 });
      await page.goto(`${backend.origin}/?window=about`);
      await loadPlainList(page);
      const ms = await page.evaluate(
        ([token, workspaceId, lastId]) => (window as unknown as { openPlainList: (token: string, workspaceId: string, lastId: string) => Promise<number> }).openPlainList(token, workspaceId, lastId),
        [backend.token, stored.alpha.workspaceId, stored.alpha.lastId] as const,
      );
      await page.close();
      return ms;
    };
    const pageRun = async (run: number) => {
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 1300, height: 900 });
      await page.goto(backend.url);
      await page.evaluate(() => localStorage.setItem("korvanth_github_token", "1"));
      await page.reload();
      await waitUntilLive(page);
      const row = (name: string) => () => page.getByRole("complementary", { name: "Sidebar" }).getByTestId("worktree-row").filter({ hasText: name }).click();
      oneItem.push((await openTime(page, "beta", stored.beta.lastId, row("beta"))).total);
      const stopOpenProfile = await startProfile(page, `open-${run}`);
      const opened = await openTime(page, "alpha", stored.alpha.lastId, row("alpha"));
      await stopOpenProfile();
      if (run === 0) {
        const stopScrollProfile = await startProfile(page, "scroll");
        ({ idle, scrolling } = await scrollFrames(page));
        await stopScrollProfile();
      }
      await page.close();
      return opened.total;
    };
    for (let run = 0; run < RUNS; run += 1) {
      let plain: number;
      let opened: number;
      if (run % 2 === 0) {
        plain = await floorRun();
        opened = await pageRun(run);
      } else {
        opened = await pageRun(run);
        plain = await floorRun();
      }
      plainTimes.push(plain);
      openTimes.push(opened);
      ratios.push(opened / plain);
    }
    console.log(
      [
        `real program, items: ${ITEMS}`,
        `open: median ${median(openTimes).toFixed(0)} ms (runs ${openTimes.map((ms) => ms.toFixed(0)).join(", ")}); floor: the same stored thread as plain text in a virtualised list, median ${median(plainTimes).toFixed(0)} ms (runs ${plainTimes.map((ms) => ms.toFixed(0)).join(", ")}); ratio median ${median(ratios).toFixed(2)} (runs ${ratios.map((ratio) => ratio.toFixed(2)).join(", ")})`,
        `a thread of one item: median ${median(oneItem).toFixed(0)} ms`,
        `frames under 25 ms while scrolling: ${(share(scrolling, 25) * 100).toFixed(1)}% of ${scrolling.length}; idle floor: ${(share(idle, 25) * 100).toFixed(1)}%; under 16.7 ms ${(share(scrolling) * 100).toFixed(1)}% (idle ${(share(idle) * 100).toFixed(1)}%)`,
      ].join("\n"),
    );
  } finally {
    await backend.stop();
    await browser.close();
    home.remove();
  }
});
