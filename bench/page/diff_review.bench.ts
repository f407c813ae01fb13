// A 5,000-line diff in the review, on the real program: `korvanth --headless` serving the built page, a real
// git repository whose working tree changes 5,000 lines of one TypeScript file (and 10 of another), the
// review opened by a click on the file's row in the git panel, as a user opens it.
// Measured per run: the time from the click until the first changed lines are painted, and the longest tasks
// on the page's thread from the click until the file is highlighted, scrolled through and typed beside
// (the longest time input could wait). The floors, in the same browser and run, alternated with the page
// (page first in even runs, floors first in odd ones): a plain page that shows the same diff text, as the
// backend answers it for the review, one unhighlighted row per line, timed to its first paint, with the
// longest task while it is drawn and scrolled for as long; once drawing only the rows in view (the fair
// floor for the longest task) and once drawing every row at once.
// KORVANTH_BENCH_PROFILE=<prefix> also writes a sampling profile of the first run's review to
// <prefix>-diff.cpuprofile; KORVANTH_BENCH_TRACE=<file> writes a timeline trace of it instead, which splits each
// task into script, style, layout and paint. KORVANTH_BENCH_LINES changes the size; KORVANTH_BENCH_RUNS the runs
// (at least 5).
// Run: scripts/build release, then cd ui && KORVANTH_BIN=../build/release/korvanth npx vitest run --config vitest.bench.config.ts diff_review
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend } from "../../ui/tests/browser/support/backend";
import { startRealWorkbench } from "../../ui/tests/browser/support/realWorkbench";
import { loadText, median } from "./figures";
import { startProfile, startTrace } from "./profile";

const LINES = Number(process.env.KORVANTH_BENCH_LINES ?? 5_000);
const RUNS = Math.max(5, Number(process.env.KORVANTH_BENCH_RUNS ?? 5));
const BIG = "src/engine/pipeline.ts";
const SMALL = "src/small.ts";
const MEASURE_MS = 6000;

// A module of steps, before and after a refactor that rewrites four lines of each step as six: `changed`
// lines in all, in hunks of ten changed lines around a line of context, as a long refactor looks.
function versions(changed: number): { before: string; after: string } {
  const before: string[] = [];
  const after: string[] = [];
  for (let step = 0, written = 0; written < changed; step += 1) {
    const header = `export function step${step}(input: number): number {`;
    before.push(header);
    after.push(header);
    for (let k = 0; k < 4 && written < changed; k += 1, written += 1) before.push(`  const value${k} = input * ${step} + ${k}; // old computation`);
    for (let k = 0; k < 6 && written < changed; k += 1, written += 1) after.push(`  const value${k} = Math.max(input, ${step}) * ${k + 1}; // "new" computation ${"x".repeat(k * 4)}`);
    const tail = ["  return value0;", "}", "", `// step ${step} ends here`, `// and the next one starts below`, ""];
    before.push(...tail);
    after.push(...tail);
  }
  return { before: `${before.join("\n")}\n`, after: `${after.join("\n")}\n` };
}

// The milliseconds from the next click until a changed line of `path` is attached (inside the diff kit's shadow
// roots) and painted.
async function armOpenTime(page: Page, path: string): Promise<void> {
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
}

// Starts collecting the page's long tasks; the answer stops and returns them, longest first.
async function watchLongTasks(page: Page): Promise<() => Promise<number[]>> {
  await page.evaluate(() => {
    const scope = window as unknown as { tasks: number[]; observer: PerformanceObserver };
    scope.tasks = [];
    scope.observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) scope.tasks.push(entry.duration);
    });
    scope.observer.observe({ type: "longtask", buffered: false });
  });
  return () =>
    page.evaluate(() => {
      const scope = window as unknown as { tasks: number[]; observer: PerformanceObserver };
      scope.observer.disconnect();
      return scope.tasks.sort((a, b) => b - a);
    });
}

// Scrolls the box under the middle of `box` through 60 steps of 400px, a frame apart.
async function scrollThrough(page: Page, box: { x: number; y: number; width: number; height: number }): Promise<void> {
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let step = 0; step < 60; step += 1) {
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(16);
  }
}

interface Sample {
  open: number;
  tasks: number[];
}

// The plain floors: a blank page of the same browser draws the diff text as one row per line, then is scrolled
// like the review. "all" draws every row at once; "virtual" draws only the rows in view (and a screen around
// them) at the review's row height, again on each scroll: the fair floor for the longest task, since the
// review draws only what is on screen too.
type Floor = "all" | "virtual";
async function plainRun(page: Page, text: string, floor: Floor): Promise<Sample> {
  await page.bringToFront();
  await page.setContent("<!doctype html><body style='margin:0;background:#000'></body>");
  const stop = await watchLongTasks(page);
  const open = await page.evaluate(
    ({ text, floor }) =>
      new Promise<number>((done) => {
        const start = performance.now();
        const lines = text.split("\n");
        const box = document.createElement("div");
        box.id = "plain";
        box.style.cssText = "position:fixed;inset:0;overflow:auto;color:#ddd;font:13px/20px monospace;white-space:pre";
        const row = (line: string) => {
          const element = document.createElement("div");
          element.textContent = line;
          return element;
        };
        if (floor === "all") for (const line of lines) box.append(row(line));
        else {
          const ROW = 20;
          const inner = document.createElement("div");
          inner.style.cssText = `position:relative;height:${lines.length * ROW}px`;
          box.append(inner);
          let drawn = "";
          const draw = () => {
            const first = Math.max(0, Math.floor(box.scrollTop / ROW) - 50);
            const last = Math.min(lines.length, Math.ceil((box.scrollTop + box.clientHeight) / ROW) + 50);
            if (drawn === `${first}:${last}`) return;
            drawn = `${first}:${last}`;
            const slice = document.createElement("div");
            slice.style.cssText = `position:absolute;left:0;right:0;top:${first * ROW}px`;
            for (let index = first; index < last; index += 1) slice.append(row(lines[index]));
            inner.replaceChildren(slice);
          };
          let queued = false;
          box.addEventListener("scroll", () => {
            if (queued) return;
            queued = true;
            requestAnimationFrame(() => {
              queued = false;
              draw();
            });
          });
          document.body.append(box);
          draw();
        }
        document.body.append(box);
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
      }),
    { text, floor },
  );
  const until = Date.now() + MEASURE_MS;
  await scrollThrough(page, (await page.locator("#plain").boundingBox())!);
  while (Date.now() < until) await page.waitForTimeout(20);
  return { open, tasks: await stop() };
}

// The review: a click on the big file's row, then the same scrolling and typing in the composer.
async function reviewRun(page: Page, profiled: boolean): Promise<Sample> {
  // The page measured is the tab in front: Chromium draws a tab behind another about once a second, which
  // alone made the first screen take 2 s.
  await page.bringToFront();
  const stop = await watchLongTasks(page);
  const profile = profiled ? ((await startTrace(page)) ?? (await startProfile(page, "diff"))) : null;
  await armOpenTime(page, BIG);
  const until = Date.now() + MEASURE_MS;
  await page.locator(`[data-section="unstaged"][data-path="${BIG}"]`).click();
  const open = await page.evaluate(() => (window as unknown as { opened: Promise<number> }).opened);
  await scrollThrough(page, (await page.getByRole("region", { name: "Review" }).boundingBox())!);
  const composer = page.getByRole("textbox", { name: "Message", exact: true }).first();
  if (await composer.count()) await composer.pressSequentially("checking the pipeline", { delay: 15 });
  while (Date.now() < until) await page.waitForTimeout(20);
  const tasks = await stop();
  await profile?.();
  return { open, tasks };
}

const top = (values: number[]) => (values.length ? values.slice(0, 3).map((ms) => ms.toFixed(0)).join(", ") : "none");
const longest = (sample: Sample) => sample.tasks[0] ?? 0;

it.skipIf(!hasBackend)(`the review of a diff of ${LINES} changed lines, on the real program`, { timeout: 1_800_000 }, async () => {
  const { before, after } = versions(LINES);
  const bench = await startRealWorkbench({ width: 1500, height: 950 }, {}, { [BIG]: before, [SMALL]: "export const small = 1;\n" });
  const loads = [loadText()];
  try {
    writeFileSync(join(bench.repo.path, BIG), after);
    writeFileSync(join(bench.repo.path, SMALL), `export const small = 2;\n${"export const more = 3;\n".repeat(9)}`);
    const diffs = (await bench.invoke("get_git_diffs", { workspaceId: (await bench.invoke("list_workspaces"))[0].id })) as { path: string; diff: string }[];
    const text = diffs.find((entry) => entry.path === BIG)!.diff;
    const changed = text.split("\n").filter((line) => /^[-+](?![-+]{2} )/.test(line)).length;
    const reviews: Sample[] = [];
    const plains: Sample[] = [];
    const virtuals: Sample[] = [];
    const plainPage = await bench.browser.context.newPage();
    await plainPage.setViewportSize({ width: 1500, height: 950 });
    for (let run = 0; run < RUNS; run += 1) {
      const page = bench.page;
      await page.bringToFront();
      await page.reload();
      await bench.openRepo();
      await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Changes" }).click();
      // The small file first: it loads the viewer's chunk and starts the highlight workers, so that the big
      // file's figures are the diff itself.
      await page.locator(`[data-section="unstaged"][data-path="${SMALL}"]`).click();
      await page.getByRole("region", { name: "Review" }).locator(`[data-diff-path="${SMALL}"] [data-line]`).first().waitFor({ state: "attached" }).catch(() => undefined);
      await page.waitForTimeout(1500);
      await page.getByRole("region", { name: "Review" }).getByRole("button", { name: "Close review" }).click();
      await page.waitForTimeout(500);
      const floors = async () => {
        virtuals.push(await plainRun(plainPage, text, "virtual"));
        plains.push(await plainRun(plainPage, text, "all"));
      };
      if (run % 2 === 0) {
        reviews.push(await reviewRun(page, run === 0));
        await floors();
      } else {
        await floors();
        reviews.push(await reviewRun(page, false));
      }
      if (run === 0 && process.env.KORVANTH_BENCH_SCREENSHOT) await page.screenshot({ path: process.env.KORVANTH_BENCH_SCREENSHOT });
      loads.push(loadText());
    }
    const over = (samples: Sample[]) => samples.reduce((sum, sample) => sum + sample.tasks.filter((ms) => ms > 50).length, 0);
    console.log(
      [
        `diff: ${changed} changed lines, ${text.length} bytes, as the real program answers it; ${RUNS} runs, page and floor alternated`,
        `load average (1, 5, 15 min) before and after each run: ${loads.join(" | ")}`,
        `first screen after the click: median ${median(reviews.map((s) => s.open)).toFixed(0)} ms (runs ${reviews.map((s) => s.open.toFixed(0)).join(", ")})`,
        `floor, the plain page's first paint: all rows median ${median(plains.map((s) => s.open)).toFixed(0)} ms (runs ${plains.map((s) => s.open.toFixed(0)).join(", ")}); rows in view median ${median(virtuals.map((s) => s.open)).toFixed(0)} ms`,
        `longest task per run, review (open, highlight, scroll, type): ${reviews.map((s) => longest(s).toFixed(0)).join(", ")} ms; median ${median(reviews.map(longest)).toFixed(0)}; ${over(reviews)} tasks over 50 ms in all`,
        `longest task per run, floor drawing the rows in view (drawn and scrolled): ${virtuals.map((s) => longest(s).toFixed(0)).join(", ")} ms; median ${median(virtuals.map(longest)).toFixed(0)}; ${over(virtuals)} tasks over 50 ms in all`,
        `longest task per run, floor drawing all rows at once: ${plains.map((s) => longest(s).toFixed(0)).join(", ")} ms; median ${median(plains.map(longest)).toFixed(0)}; ${over(plains)} tasks over 50 ms in all`,
        `longest tasks of all runs: review ${top(reviews.flatMap((s) => s.tasks).sort((a, b) => b - a))} ms; rows-in-view floor ${top(virtuals.flatMap((s) => s.tasks).sort((a, b) => b - a))} ms; all-rows floor ${top(plains.flatMap((s) => s.tasks).sort((a, b) => b - a))} ms`,
        `ratio of the medians of the longest task, review to the rows-in-view floor: ${(median(reviews.map(longest)) / Math.max(1, median(virtuals.map(longest)))).toFixed(2)}; to the all-rows floor: ${(median(reviews.map(longest)) / Math.max(1, median(plains.map(longest)))).toFixed(2)}`,
      ].join("\n"),
    );
  } finally {
    await bench.close();
  }
});
