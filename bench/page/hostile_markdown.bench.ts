// Hostile agent answers in the built page: a stored thread whose one answer is a text written to break the
// Markdown renderer, opened from the workspace list. Reports, for each text, the time from the click on the
// workspace until the answer's row is on screen (after the next frame), against the floor of the same click on a
// thread whose answer is one plain sentence; and for the texts parsed by the worker, the time until the row
// shows its final form (Markdown drawn, or the text as it came once the parse budget ran out).
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts hostile_markdown
import { it } from "vitest";
import type { Page } from "playwright-core";
import { startRoutedHarness } from "../../ui/tests/browser/support/routed";
import { openThreadHandlers } from "./openThread";
import { median } from "./figures";

const RUNS = 5;

const TEXTS: Record<string, string> = {
  "plain sentence (floor)": "Raised the limit to 20 in src/main.ts.",
  "3,000 quote markers": ">".repeat(3000),
  "5,000 quote markers": ">".repeat(5000),
  "1,000 nested list markers": "- ".repeat(1000) + "x",
  "1,000 nested list items, one a line": Array.from({ length: 1000 }, (_, depth) => `${"  ".repeat(depth)}- item`).join("\n"),
  "nested emphasis, 18,000 characters (worker; runs out of budget)": "*a ".repeat(3000) + "x" + " a*".repeat(3000),
  "ordinary Markdown, 6,400 characters (worker)": "**bold words** and more words.\n\n".repeat(200),
};

function thread(text: string) {
  const items = [
    { id: "u", kind: "message", role: "user", text: "Print it" },
    { id: "a", kind: "message", role: "assistant", text },
  ];
  const messages = items.map((item, sortIndex) => ({ sortIndex, itemId: item.id, kind: item.kind, payloadJson: JSON.stringify(item) }));
  return { branch: { activeSessionId: "t1" }, sessions: [{ id: "t1", title: "Hostile", updatedAt: 1, messages }] };
}

// Milliseconds from the click on the workspace until the answer's row is on screen, and until it holds
// `final` (a selector inside the row; none: the first time counts).
async function openTime(page: Page, final: string | null): Promise<{ shown: number; settled: number }> {
  await page.evaluate((final) => {
    const scope = window as unknown as { opened: Promise<{ shown: number; settled: number }> };
    scope.opened = new Promise((done) => {
      let start = 0;
      let shown = 0;
      document.addEventListener("click", () => (start = performance.now()), { capture: true, once: true });
      const check = () => {
        const row = start ? document.querySelector('[data-item-id="a"]') : null;
        if (row && !shown) shown = performance.now() - start;
        if (row && (!final || row.querySelector(final))) {
          requestAnimationFrame(() => done({ shown, settled: performance.now() - start }));
          return;
        }
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }, final);
  await page.getByRole("button", { name: /alpha/ }).click();
  return page.evaluate(() => (window as unknown as { opened: Promise<{ shown: number; settled: number }> }).opened);
}


// The longest interval between animation frames over `ms`: how long the page stood still.
async function longestFrame(page: Page, ms: number): Promise<number> {
  return page.evaluate(
    (ms) =>
      new Promise<number>((done) => {
        let longest = 0;
        let last = performance.now();
        const end = last + ms;
        const tick = (now: number) => {
          longest = Math.max(longest, now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else done(longest);
        };
        requestAnimationFrame(tick);
      }),
    ms,
  );
}

it("opens threads whose answer is hostile Markdown", { timeout: 600_000 }, async () => {
  const harness = await startRoutedHarness();
  const lines: string[] = [];
  try {
    for (const [name, text] of Object.entries(TEXTS)) {
      const final = name.includes("ordinary") ? "strong" : null;
      const shown: number[] = [];
      const settled: number[] = [];
      const still: number[] = [];
      for (let run = 0; run < RUNS; run += 1) {
        const { page } = await harness.open({
          handlers: { ...openThreadHandlers(), db_branch_history: () => thread(text) },
          viewport: { width: 1300, height: 900 },
        });
        await page.locator('[data-connection="open"]').waitFor();
        const time = await openTime(page, final);
        shown.push(time.shown);
        settled.push(time.settled);
        // Past the worker's budget of 2 s: the page never stood still meanwhile.
        still.push(await longestFrame(page, 3000));
        if (name.includes("runs out") && (await page.locator('[data-item-id="a"] [data-markdown-plain]').count()) !== 1) {
          throw new Error("the nested emphasis was not shown as it came");
        }
        await page.close();
      }
      lines.push(
        `${name}, ${text.length} characters: row on screen median ${median(shown).toFixed(0)} ms (runs ${shown.map((ms) => ms.toFixed(0)).join(", ")})` +
          (final ? `, Markdown drawn median ${median(settled).toFixed(0)} ms` : "") +
          `; longest frame in the next 3 s median ${median(still).toFixed(0)} ms`,
      );
    }
    console.log(lines.join("\n"));
  } finally {
    await harness.close();
  }
});
