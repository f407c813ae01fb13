// A key's echo in the terminal panel while the shell floods it: the real `korvanth --headless` (KORVANTH_BIN,
// build/debug by default; build/release for figures) with a real shell (/bin/sh) in the panel of the built page in
// headless Chromium. The key is Ctrl-C, whose effect is unmistakable on the screen even in a flood: the terminal
// echoes "^C" and the shell prints its next prompt. Two kinds of run, in turns (the first of each pair
// alternates), RUNS of each, PRESSES presses per run:
// - flood: `clear; yes`, and once `yes` has streamed for a moment, Ctrl-C;
// - floor: `clear` at the idle shell, then Ctrl-C.
// Each press is timed from the keydown of "c" (its time stamp; Control is already held, as a person's is well
// before the key) until the emulator's rows show "^C" with the fresh prompt below it (a change of the rows is
// painted in the same frame). Also reported: the time from Control's keydown (the driver sends the next key only
// once the page has taken the last, so this adds the wait for a busy page to take Control), and where the time
// goes (medians from the key: the write request sent, answered, the prompt's event read, the prompt drawn). The page may skip output that a
// flood has made stale (it keeps the newest), so an echo in the middle of a flood is no measure; the prompt
// after Ctrl-C is the newest output and must show. The load average is printed at the start and the end.
// Run: cd ui && npm run build && KORVANTH_BIN=../build/release/korvanth npx vitest run --config vitest.bench.config.ts terminal_echo
import { it } from "vitest";
import type { Page } from "playwright-core";
import { freePort, hasBackend, invokeBackend, makeBackendHome, startBackend, waitUntilLive } from "../../ui/tests/browser/support/backend";
import { launchChromium } from "../../ui/tests/browser/support/chromium";
import { makeGitRepo } from "../../ui/tests/browser/support/gitRepo";
import { loadText, percentile } from "./figures";
import { startProfile } from "./profile";

const RUNS = Number(process.env.KORVANTH_BENCH_RUNS ?? 5);
const PRESSES = Number(process.env.KORVANTH_BENCH_PRESSES ?? 10);
// How long `yes` streams before Ctrl-C.
const FLOOD_MS = 500;
const PROMPT = "ready$";

// Watches the emulator's rows from before a Ctrl-C: answers when a row holding "^C" has the fresh prompt below it.
// Installed before the page's own scripts; also counts the characters of terminal events the page parses, and
// notes when the Ctrl-C's write request goes out and is answered and when the prompt's event is read.
const PROBE = `(() => {
  const parse = JSON.parse;
  const probe = (window.echoProbe = { bytes: 0, marks: {} });
  JSON.parse = function (text, reviver) {
    if (typeof text === "string" && text.startsWith('{"event":"terminal-output"')) {
      probe.bytes += text.length;
      if (text.includes("${PROMPT}")) probe.marks.read ??= performance.now();
    }
    return parse(text, reviver);
  };
  const fetch = window.fetch;
  window.fetch = function (input, init) {
    const answer = fetch.call(this, input, init);
    const ctrlC = String.fromCharCode(92) + "u0003";
    if (String(input).includes("terminal_write") && typeof init?.body === "string" && init.body.includes(ctrlC) && !probe.marks.sent) {
      probe.marks.sent = performance.now();
      answer.then(() => { probe.marks.answered = performance.now(); }, () => undefined);
    }
    return answer;
  };
  probe.watch = (prompt, limit) => {
    const rows = document.querySelector("[data-testid=terminal-screen] .xterm-rows");
    let pressed = 0;
    let control = 0;
    probe.marks = {};
    const keydown = (event) => {
      if (event.key === "Control") control = event.timeStamp;
      if (event.key !== "c") return;
      pressed = event.timeStamp;
      document.removeEventListener("keydown", keydown, true);
    };
    document.addEventListener("keydown", keydown, true);
    const echoed = () => {
      const lines = [...rows.children].map((row) => (row.textContent ?? "").trim());
      const stop = lines.findIndex((line) => line.includes("^C"));
      return stop >= 0 && lines.slice(stop + 1).some((line) => line === prompt);
    };
    probe.done = new Promise((resolve) => {
      const finish = (shown) => {
        observer.disconnect();
        clearTimeout(timer);
        const { sent, answered, read } = probe.marks;
        resolve(shown === null ? null : { ms: shown - pressed, fromControl: shown - control, split: [sent, answered, read, shown].map((at) => (at ? at - pressed : NaN)) });
      };
      const observer = new MutationObserver(() => { if (pressed && echoed()) finish(performance.now()); });
      observer.observe(rows, { childList: true, subtree: true, characterData: true });
      const timer = setTimeout(() => finish(null), limit);
    });
  };
})();`;

interface Press {
  ms: number;
  fromControl: number;
  split: number[];
}
type ProbeWindow = { echoProbe: { bytes: number; watch: (prompt: string, limit: number) => void; done: Promise<Press | null> } };

async function typeLine(page: Page, line: string) {
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

// Presses Ctrl-C; answers the milliseconds from its keydown until "^C" and the prompt after it are on screen (null:
// not within 30 s).
async function ctrlC(page: Page): Promise<Press | null> {
  await page.evaluate((prompt) => (window as unknown as ProbeWindow).echoProbe.watch(prompt, 30_000), PROMPT);
  await page.keyboard.press("Control+c");
  return page.evaluate(() => (window as unknown as ProbeWindow).echoProbe.done);
}

// Waits until `text` is on the terminal's screen.
async function onScreen(page: Page, text: string, limit = 30_000): Promise<void> {
  await page.waitForFunction((text) => (document.querySelector("[data-testid=terminal-screen] .xterm-rows")?.textContent ?? "").includes(text), text, {
    timeout: limit,
  });
}

const received = (page: Page) => page.evaluate(() => (window as unknown as ProbeWindow).echoProbe.bytes);

interface Figures {
  ms: number[];
  fromControl: number[];
  splits: number[][];
  lost: number;
  runs: string[];
}
const figures = (): Figures => ({ ms: [], fromControl: [], splits: [], lost: 0, runs: [] });

// Medians of where the time went, from the key.
const split = (splits: number[][]) =>
  ["request sent", "answered", "prompt read", "drawn"].map((name, at) => `${name} ${percentile(splits.map((one) => one[at]).filter(Number.isFinite), 0.5, NaN).toFixed(0)}`).join(", ");

const summary = (values: number[]) =>
  values.length === 0
    ? "none"
    : `median ${percentile(values, 0.5, NaN).toFixed(1)} ms, p95 ${percentile(values, 0.95, NaN).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms (${values.length} presses)`;

it.skipIf(!hasBackend)("Ctrl-C's echo and the prompt in the terminal during a `yes` flood, against the idle shell", { timeout: 900_000 }, async () => {
  const browser = await launchChromium();
  const home = makeBackendHome();
  const port = Number(process.env.KORVANTH_BENCH_PORT ?? 0) || (await freePort());
  const backend = await startBackend(home, port);
  const loadBefore = loadText();
  try {
    const repo = makeGitRepo(home.root, "alpha");
    const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);
    const settings = await invoke("get_app_settings");
    await invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true } });
    await invoke("add_workspace", { path: repo.path, codex_bin: null, githubId: "", projectId: null });

    const page = await browser.context.newPage();
    await page.addInitScript(PROBE);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(backend.url);
    await page.evaluate(() => localStorage.setItem("korvanth_github_token", "1"));
    await page.reload();
    await waitUntilLive(page);
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /alpha/ }).click();
    await page.getByRole("button", { name: "New thread" }).waitFor();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Terminal" }).click();
    await page.getByTestId("terminal-screen").waitFor();
    while ((await page.getByRole("status").filter({ hasText: /terminal/i }).count()) > 0) await page.waitForTimeout(100);
    await page.getByTestId("terminal-screen").click();
    await typeLine(page, `PS1='${PROMPT} '; echo st''arted`);
    await onScreen(page, "started");
    const size = await page.evaluate(() => {
      const rows = document.querySelectorAll("[data-testid=terminal-screen] .xterm-rows > div");
      return `${rows.length} rows`;
    });

    const flood = figures();
    const floor = figures();
    let floodBytes = 0;
    let floodMs = 0;
    const stopProfile = await startProfile(page, "terminal-echo");
    for (let run = 0; run < RUNS * 2; run++) {
      // In pairs, the flood first in even pairs and the floor first in odd ones.
      const isFlood = (run % 2 === 0) === (Math.floor(run / 2) % 2 === 0);
      const into = isFlood ? flood : floor;
      const times: number[] = [];
      for (let press = 0; press < PRESSES; press++) {
        if (isFlood) {
          await typeLine(page, "clear; yes");
          const before = await received(page);
          const began = Date.now();
          await page.waitForTimeout(FLOOD_MS);
          floodBytes += (await received(page)) - before;
          floodMs += Date.now() - began;
        } else {
          await typeLine(page, "clear");
          await page.waitForTimeout(200);
        }
        const press = await ctrlC(page);
        if (press === null) into.lost++;
        else {
          times.push(press.ms);
          into.fromControl.push(press.fromControl);
          into.splits.push(press.split);
        }
        await page.waitForTimeout(150);
      }
      into.ms.push(...times);
      into.runs.push(percentile(times, 0.95, NaN).toFixed(0));
    }
    await stopProfile();
    console.log(
      [
        `terminal: Ctrl-C until "^C" and the prompt are on screen; ${RUNS} flood runs and ${RUNS} floor runs in alternating pairs, ${PRESSES} presses each; screen ${size}; ${process.env.KORVANTH_BIN ?? "build/debug"}`,
        `load average (1, 5, 15 min): ${loadBefore} at the start, ${loadText()} at the end; ${new Date().toISOString()}`,
        `during \`yes\` (after ${FLOOD_MS} ms of it): ${summary(flood.ms)}; not shown ${flood.lost}; p95 per run (ms): ${flood.runs.join(", ")}`,
        `  from Control's keydown: ${summary(flood.fromControl)}; medians from the key (ms): ${split(flood.splits)}`,
        `  the page parsed ${(floodBytes / 1e6 / (floodMs / 1000)).toFixed(1)} MB/s of terminal events while \`yes\` streamed`,
        `floor (idle shell): ${summary(floor.ms)}; not shown ${floor.lost}; p95 per run (ms): ${floor.runs.join(", ")}`,
        `  from Control's keydown: ${summary(floor.fromControl)}; medians from the key (ms): ${split(floor.splits)}`,
      ].join("\n"),
    );
  } finally {
    await backend.stop();
    await browser.close();
    home.remove();
  }
});
