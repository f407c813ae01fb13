// A turn whose backend died: the real `korvanth --headless` (build/debug or KORVANTH_BIN) with a real git
// repository and the real Codex CLI, whose loopback model server keeps the turn's answer streaming for ever.
// Each run sends a message, waits for the first words of the answer, kills the program (SIGKILL) and starts it
// again on the same port and data folder; the page, left as it is, reconnects by itself. Reports the time from
// the page's event socket opening again until the turn shows why it ended. The floor is what asking the agent
// costs: the time from the same reconnect until the thread has been read again from its restarted agent (the
// resume that the next message waits for), measured in the same run.
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts lost_turn
import { execFileSync } from "node:child_process";
import { it } from "vitest";
import { hasBackend, startBackend, waitUntilLive } from "../../ui/tests/browser/support/backend";
import { endlessReply, realCodexBinary } from "../../ui/tests/browser/support/codex";
import { startRealWorkbench } from "../../ui/tests/browser/support/realWorkbench";
import { loadText, median } from "./figures";

const RUNS = Number(process.env.KORVANTH_BENCH_RUNS ?? 5);
const REASON = "This turn stopped";


it.skipIf(!hasBackend || realCodexBinary() === null)("a turn lost with its backend shows why, timed from the reconnect", async () => {
  const bench = await startRealWorkbench();
  const { page } = bench;
  const shown: number[] = [];
  const floors: number[] = [];
  try {
    for (let run = 1; run <= RUNS; run += 1) {
      bench.model.addReply(endlessReply());
      await bench.send(`Think forever, run ${run}`);
      await page.locator('[data-status="working"]').first().waitFor({ timeout: 30_000 });
      // The answer's first words, below this run's message.
      await page.waitForFunction(
        (prompt) => {
          const text = document.querySelector("[data-testid=transcript]")?.textContent ?? "";
          return text.lastIndexOf("still thinking") > text.lastIndexOf(prompt);
        },
        `Think forever, run ${run}`,
        { timeout: 30_000 },
      );
      // The page's clock (wall time, shared with this process) marks the socket opening again, the first agent
      // command answered after it, and the reason appearing below this run's message.
      await page.evaluate(
        ({ reason, prompt }) => {
          const marks = ((window as any).__lostTurn = { closed: false, open: 0, shown: 0 });
          new MutationObserver(() => {
            const connection = document.querySelector("[data-connection]")?.getAttribute("data-connection");
            if (connection !== "open") marks.closed = true;
            else if (marks.closed && !marks.open) marks.open = Date.now();
            const text = document.querySelector("[data-testid=transcript]")?.textContent ?? "";
            if (marks.open && !marks.shown && text.lastIndexOf(reason) > text.lastIndexOf(prompt)) marks.shown = Date.now();
          }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        },
        { reason: REASON, prompt: `Think forever, run ${run}` },
      );
      let firstAnswer = 0;
      const onResponse = (response: import("playwright-core").Response) => {
        if (!firstAnswer && /\/invoke\/resume_thread$/.test(response.url())) firstAnswer = Date.now();
      };
      page.on("response", onResponse);
      execFileSync("kill", ["-KILL", String(bench.backend.pid)]);
      await page.waitForFunction(() => (window as any).__lostTurn.closed, null, { timeout: 20_000 });
      bench.backend = await startBackend(bench.home, bench.port);
      await page.waitForFunction(() => (window as any).__lostTurn.shown > 0, null, { timeout: 60_000, polling: 20 });
      const marks = await page.evaluate(() => (window as any).__lostTurn as { open: number; shown: number });
      // The floor: the thread read again from its restarted agent, as a send in it waits for.
      await bench.send(`Next message, run ${run}`);
      for (const deadline = Date.now() + 60_000; !firstAnswer && Date.now() < deadline; ) await page.waitForTimeout(20);
      await page.waitForFunction(() => !document.querySelector('[data-status="working"]'), null, { timeout: 60_000 });
      page.off("response", onResponse);
      shown.push(marks.shown - marks.open);
      floors.push(firstAnswer - marks.open);
      console.log(`run ${run}: reason shown ${marks.shown - marks.open} ms after the reconnect; floor ${firstAnswer - marks.open} ms`);
      await waitUntilLive(page);
    }
  } finally {
    await bench.close();
  }
  console.log(
    `lost turn, ${RUNS} runs: reason shown after the reconnect, median ${median(shown).toFixed(0)} ms (max ${Math.max(...shown).toFixed(0)} ms); ` +
      `floor (first agent command answered) median ${median(floors).toFixed(0)} ms; load ${loadText(2)}`,
  );
});
