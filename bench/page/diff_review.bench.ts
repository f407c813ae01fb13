// A 5,000-line diff in the built page: one changed file whose patch adds and removes 5,000 lines of
// TypeScript, opened by a click on its row in the git panel.
// Reports the time from the click until the first lines of the patch are painted, against two floors
// measured in the same page: the same click on a file with a 10-line patch, and the same 5,000 lines
// appended to the page as plain text rows (nothing parsed, nothing highlighted). Then, while Shiki
// highlights the file in its workers and the user scrolls through it and types in the composer, the
// longest task on the page's thread (the longest time input could wait), against the longest task
// while the page sits idle for as long.
// KORVANTH_BENCH_PROFILE=<prefix> also writes a sampling profile of the first run's measured part to
// <prefix>-diff.cpuprofile.
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts diff_review
import { writeFileSync } from "node:fs";
import { it } from "vitest";
import type { Page } from "playwright-core";
import { startRoutedHarness, workspaceRecord } from "../../ui/tests/browser/support/routed";

const LINES = Number(process.env.KORVANTH_BENCH_LINES ?? 5_000);
const RUNS = 5;

// A patch of `lines` changed lines: hunks of ten lines each, alternating removals and additions
// around a line of context, as a refactor of a long module looks.
function patch(path: string, lines: number): { text: string; additions: number; deletions: number } {
  const out = [`diff --git a/${path} b/${path}`, `index 1111111..2222222 100644`, `--- a/${path}`, `+++ b/${path}`];
  let additions = 0;
  let deletions = 0;
  let oldLine = 1;
  let newLine = 1;
  for (let written = 0; written < lines; ) {
    const body: string[] = [];
    let removed = 0;
    let added = 0;
    body.push(` export function step${written}(input: number): number {`);
    for (let k = 0; k < 4 && written < lines; k += 1, written += 1) {
      body.push(`-  const value${k} = input * ${written} + ${k}; // old computation`);
      removed += 1;
    }
    for (let k = 0; k < 6 && written < lines; k += 1, written += 1) {
      body.push(`+  const value${k} = Math.max(input, ${written}) * ${k + 1}; // "new" computation ${"x".repeat(k * 4)}`);
      added += 1;
    }
    body.push(`   return value0;`);
    out.push(`@@ -${oldLine},${removed + 2} +${newLine},${added + 2} @@`, ...body);
    oldLine += removed + 2 + 5;
    newLine += added + 2 + 5;
    additions += added;
    deletions += removed;
  }
  return { text: `${out.join("\n")}\n`, additions, deletions };
}

const BIG = patch("src/engine/pipeline.ts", LINES);
const SMALL = patch("src/small.ts", 10);

const file = (path: string, change: { additions: number; deletions: number }) => ({ path, status: "M", ...change });
const STATUS = {
  branchName: "main",
  files: [file("src/engine/pipeline.ts", BIG), file("src/small.ts", SMALL)],
  stagedFiles: [],
  unstagedFiles: [file("src/engine/pipeline.ts", BIG), file("src/small.ts", SMALL)],
  committedFiles: [],
  pushedFiles: [],
  totalAdditions: BIG.additions + SMALL.additions,
  totalDeletions: BIG.deletions + SMALL.deletions,
};
const DIFFS = [
  { path: "src/engine/pipeline.ts", diff: BIG.text },
  { path: "src/small.ts", diff: SMALL.text },
];

// Arms a watcher in the page that answers the milliseconds from the next click until a changed line
// of `path` is attached (inside the diff kit's shadow roots) and painted.
async function openTime(page: Page, path: string): Promise<number> {
  await page.evaluate((path) => {
    const scope = window as unknown as { opened: Promise<number> };
    const lineOf = (root: ParentNode): Element | null => {
      const hit = root.querySelector('[data-line-type="change-addition"], [data-line-type="change-deletion"]');
      if (hit) return hit;
      for (const element of root.querySelectorAll("*")) {
        if (element.shadowRoot) {
          const inner = lineOf(element.shadowRoot);
          if (inner) return inner;
        }
      }
      return null;
    };
    scope.opened = new Promise((done) => {
      let start = 0;
      document.addEventListener("click", () => (start = performance.now()), { capture: true, once: true });
      const check = () => {
        const block = document.querySelector(`[data-diff-path="${CSS.escape(path)}"]`);
        if (start && block && lineOf(block)) {
          requestAnimationFrame(() => done(performance.now() - start));
          return;
        }
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }, path);
  await page.locator(`[data-section="unstaged"][data-path="${path}"]`).click();
  return page.evaluate(() => (window as unknown as { opened: Promise<number> }).opened);
}

// The plain floor: the same patch appended as one text row per line, timed to the next frame.
async function plainFloor(page: Page, text: string): Promise<number> {
  return page.evaluate(
    (text) =>
      new Promise<number>((done) => {
        const start = performance.now();
        const box = document.createElement("div");
        box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#000;color:#ddd;font:13px monospace;z-index:9999";
        for (const line of text.split("\n")) {
          const row = document.createElement("div");
          row.textContent = line;
          box.append(row);
        }
        document.body.append(box);
        requestAnimationFrame(() => {
          const elapsed = performance.now() - start;
          box.remove();
          done(elapsed);
        });
      }),
    text,
  );
}

// The longest tasks on the page's thread over `ms` while `act` runs (or the page idles).
async function longestTasks(page: Page, ms: number, act: () => Promise<void>): Promise<number[]> {
  await page.evaluate(() => {
    const scope = window as unknown as { tasks: number[]; observer: PerformanceObserver };
    scope.tasks = [];
    scope.observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) scope.tasks.push(entry.duration);
    });
    scope.observer.observe({ type: "longtask", buffered: false });
  });
  const until = Date.now() + ms;
  await act();
  while (Date.now() < until) await page.waitForTimeout(20);
  return page.evaluate(() => {
    const scope = window as unknown as { tasks: number[]; observer: PerformanceObserver };
    scope.observer.disconnect();
    return scope.tasks.sort((a, b) => b - a);
  });
}

// A sampling profile from now until the answer is called, when KORVANTH_BENCH_PROFILE asks for one.
async function startProfile(page: Page): Promise<(() => Promise<void>) | null> {
  const prefix = process.env.KORVANTH_BENCH_PROFILE;
  if (!prefix) return null;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  return async () => {
    const { profile } = (await cdp.send("Profiler.stop")) as { profile: unknown };
    writeFileSync(`${prefix}-diff.cpuprofile`, JSON.stringify(profile));
    await cdp.detach();
  };
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const top = (values: number[]) => (values.length ? values.slice(0, 3).map((ms) => ms.toFixed(0)).join(", ") : "none");

it(`opens a diff of ${LINES} changed lines`, { timeout: 600_000 }, async () => {
  const harness = await startRoutedHarness();
  try {
    const openTimes: number[] = [];
    const smallTimes: number[] = [];
    const coldTimes: number[] = [];
    const plainTimes: number[] = [];
    let busy: number[] = [];
    let idle: number[] = [];
    for (let run = 0; run < RUNS; run += 1) {
      const { page } = await harness.open({
        handlers: {
          list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
          get_git_status: () => STATUS,
          get_git_diffs: () => DIFFS,
          get_git_log: () => ({ entries: [], total: 0, ahead: 0, behind: 0, aheadEntries: [], behindEntries: [], upstream: "origin/main" }),
          db_session_get_stats: () => null,
          account_rate_limits: () => ({ result: {} }),
          prompts_list: () => [],
          // A live model list as the agent answers it (an empty one makes the composer ask again).
          model_list: () => ({ result: { data: [{ id: "gpt-5.6-sol", model: "gpt-5.6-sol", displayName: "GPT-5.6-Sol", isDefault: true }] } }),
        },
        viewport: { width: 1500, height: 950 },
      });
      await page.locator('[data-connection="open"]').waitFor();
      await page.getByRole("button", { name: /alpha/ }).click();
      await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Changes" }).click();
      await page.locator('[data-section="unstaged"][data-path="src/small.ts"]').waitFor();
      plainTimes.push(await plainFloor(page, BIG.text));
      // The small file first: it also loads the viewer's chunk and starts the workers, so that the
      // big file's figure is the diff itself.
      coldTimes.push(await openTime(page, "src/small.ts"));
      await page.getByRole("region", { name: "Review" }).getByRole("button", { name: "Close review" }).click();
      await page.waitForTimeout(500);
      smallTimes.push(await openTime(page, "src/small.ts"));
      await page.getByRole("region", { name: "Review" }).getByRole("button", { name: "Close review" }).click();
      await page.waitForTimeout(500);
      if (run === 0) idle = await longestTasks(page, 4000, async () => undefined);
      const profile = run === 0 ? await startProfile(page) : null;
      const measured = longestTasks(page, 4000, async () => {
        openTimes.push(await openTime(page, "src/engine/pipeline.ts"));
        // Scroll through the file while it highlights, then type in the composer.
        const review = page.getByRole("region", { name: "Review" });
        const box = (await review.boundingBox())!;
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        for (let step = 0; step < 60; step += 1) {
          await page.mouse.wheel(0, 400);
          await page.waitForTimeout(16);
        }
        const composer = page.getByRole("textbox", { name: "Message", exact: true }).first();
        if (await composer.count()) await composer.pressSequentially("checking the pipeline", { delay: 15 });
      });
      const tasks = await measured;
      await profile?.();
      if (run === 0) busy = tasks;
      else busy = [...busy, ...tasks].sort((a, b) => b - a);
      await page.close();
    }
    console.log(
      [
        `diff: ${LINES} changed lines (+${BIG.additions} \u2212${BIG.deletions}), ${BIG.text.length} bytes`,
        `first screen after the click: median ${median(openTimes).toFixed(0)} ms (runs ${openTimes.map((ms) => ms.toFixed(0)).join(", ")})`,
        `floors: the same click on a 10-line diff, median ${median(smallTimes).toFixed(0)} ms; the 5,000 lines as plain rows, median ${median(plainTimes).toFixed(0)} ms`,
        `the first review of a page (the viewer's chunk and workers loading) on the 10-line diff: median ${median(coldTimes).toFixed(0)} ms`,
        `ratio to the plain floor: ${(median(openTimes) / median(plainTimes)).toFixed(2)}; to the 10-line diff: ${(median(openTimes) / median(smallTimes)).toFixed(2)}`,
        `longest tasks while it opens, highlights, scrolls and the user types (all runs): ${top(busy)} ms; ${busy.filter((ms) => ms > 50).length} over 50 ms of ${busy.length} long tasks`,
        `longest tasks while idle (floor): ${top(idle)} ms`,
      ].join("\n"),
    );
  } finally {
    await harness.close();
  }
});
