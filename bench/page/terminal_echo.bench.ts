// A key's echo in the terminal panel while the shell floods it: the real `korvanth --headless` (KORVANTH_BIN,
// build/debug by default; build/release for figures) with a real shell (/bin/sh) in the panel of the built page in
// headless Chromium. A flood run starts `yes` in the shell and, while it streams, presses keys in the terminal one
// at a time; the floor run presses the same keys at the idle shell's prompt. For each key: from the browser's
// keydown (its time stamp) until the frame after the page handled the event socket message that carries the
// key's echo (the terminal echoes it into the stream) as it handles it, which is when the panel can first show it. Flood and floor
// runs alternate, RUNS of each; a last figure per flood run is a Ctrl-C: from its keydown until the shell's next
// prompt is on screen again. The load average is printed at the start and the end.
// Run: cd ui && npm run build && KORVANTH_BIN=../build/release/korvanth npx vitest run --config vitest.bench.config.ts terminal_echo
import { loadavg } from "node:os";
import { it } from "vitest";
import type { Page } from "playwright-core";
import { freePort, hasBackend, invokeBackend, makeBackendHome, startBackend, waitUntilLive } from "../../ui/tests/browser/support/backend";
import { launchChromium } from "../../ui/tests/browser/support/chromium";
import { makeGitRepo } from "../../ui/tests/browser/support/gitRepo";

const RUNS = Number(process.env.KORVANTH_BENCH_RUNS ?? 5);
const KEYS_PER_RUN = Number(process.env.KORVANTH_BENCH_KEYS ?? 20);
// Capitals: none of them is in a "terminal-output" message's member names or ids, nor in `yes`'s output.
const KEYS = "QZXJKWVQZXJKWVQZXJKWVQZXJKWV";
// A key that never echoes within this long counts as lost.
const KEY_LIMIT_MS = 5_000;

// Watches the page's event frames: the page reads its event socket in a worker and parses each frame on its own
// thread with JSON.parse, as it handles it; the probe resolves at the frame after the first parsed text that holds
// the marker. Installed before the page's own scripts.
const FRAME_PROBE = `(() => {
  const parse = JSON.parse;
  const probe = (window.echoProbe = { marker: null, pressed: 0, bytes: 0, done: null });
  document.addEventListener("keydown", (event) => { probe.pressed = event.timeStamp; }, { capture: true });
  JSON.parse = function (text, reviver) {
    if (typeof text === "string" && text.startsWith('{"event":"terminal-output"')) {
      probe.bytes += text.length;
      if (probe.marker && probe.done && text.includes(probe.marker)) {
        const done = probe.done;
        const pressed = probe.pressed;
        probe.marker = null;
        probe.done = null;
        requestAnimationFrame(() => done(performance.now() - pressed));
      }
    }
    return parse(text, reviver);
  };
})();`;

interface Probe {
  marker: string | null;
  pressed: number;
  bytes: number;
  done: ((ms: number) => void) | null;
}

// Presses `key` in the terminal and answers the milliseconds until its echo could first be shown (null: lost).
async function echoOf(page: Page, key: string): Promise<number | null> {
  const waiting = page.evaluate(
    ({ marker, limit }) =>
      new Promise<number | null>((resolve) => {
        const probe = (window as unknown as { echoProbe: Probe }).echoProbe;
        const timer = setTimeout(() => {
          probe.marker = null;
          probe.done = null;
          resolve(null);
        }, limit);
        probe.marker = marker;
        probe.done = (ms) => {
          clearTimeout(timer);
          resolve(ms);
        };
      }),
    { marker: key, limit: KEY_LIMIT_MS },
  );
  await page.keyboard.press(key);
  return waiting;
}

const screen = (page: Page) => page.evaluate(() => document.querySelector("[data-testid=terminal-screen] .xterm-rows")?.textContent ?? "");

async function typeLine(page: Page, line: string) {
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

// Waits until `text` is on the terminal's screen; answers the milliseconds since `since` (performance.now()).
async function onScreen(page: Page, text: string, since: number, limit = 30_000): Promise<number> {
  return page.evaluate(
    ({ text, since, limit }) =>
      new Promise<number>((resolve, reject) => {
        const rows = () => document.querySelector("[data-testid=terminal-screen] .xterm-rows")?.textContent ?? "";
        const started = performance.now();
        const look = () => {
          if (rows().includes(text)) return resolve(performance.now() - since);
          if (performance.now() - started > limit) return reject(new Error(`"${text}" never showed`));
          requestAnimationFrame(look);
        };
        look();
      }),
    { text, since, limit },
  );
}

async function keysRun(page: Page): Promise<{ echoes: number[]; lost: number }> {
  const echoes: number[] = [];
  let lost = 0;
  for (let n = 0; n < KEYS_PER_RUN; n++) {
    const ms = await echoOf(page, KEYS[n % KEYS.length]);
    if (ms === null) lost++;
    else echoes.push(ms);
    await page.waitForTimeout(60);
  }
  return { echoes, lost };
}

const percentile = (values: number[], share: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))] ?? NaN;
};
const summary = (values: number[]) =>
  `median ${percentile(values, 0.5).toFixed(1)} ms, p95 ${percentile(values, 0.95).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms (${values.length} keys)`;
const load = () => loadavg().map((value) => value.toFixed(1)).join(" ");

it.skipIf(!hasBackend)("a key's echo in the terminal during a `yes` flood, against the idle shell", { timeout: 900_000 }, async () => {
  const browser = await launchChromium();
  const home = makeBackendHome();
  const port = Number(process.env.KORVANTH_BENCH_PORT ?? 0) || (await freePort());
  const backend = await startBackend(home, port);
  const loadBefore = load();
  try {
    const repo = makeGitRepo(home.root, "alpha");
    const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);
    const settings = await invoke("get_app_settings");
    await invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true } });
    await invoke("add_workspace", { path: repo.path, codex_bin: null, githubId: "", projectId: null });

    const page = await browser.context.newPage();
    await page.addInitScript(FRAME_PROBE);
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
    await typeLine(page, "PS1='ready$ '; echo st''arted");
    await onScreen(page, "started", 0);
    const size = await page.evaluate(() => {
      const rows = document.querySelectorAll("[data-testid=terminal-screen] .xterm-rows > div").length;
      return `${rows} rows`;
    });

    const flood: number[] = [];
    const floor: number[] = [];
    const perRun: string[] = [];
    const stops: number[] = [];
    let floodLost = 0;
    let floorLost = 0;
    let floodBytes = 0;
    let floodMs = 0;
    for (let run = 0; run < RUNS * 2; run++) {
      // Alternating, the flood first on even runs and the floor first on odd ones.
      const floodTurn = (run % 2 === 0) === (Math.floor(run / 2) % 2 === 0);
      if (floodTurn) {
        await typeLine(page, "yes");
        await page.waitForTimeout(1000); // the flood is in full swing
        const bytesBefore = await page.evaluate(() => (window as unknown as { echoProbe: Probe }).echoProbe.bytes);
        const began = Date.now();
        const { echoes, lost } = await keysRun(page);
        floodMs += Date.now() - began;
        floodBytes += (await page.evaluate(() => (window as unknown as { echoProbe: Probe }).echoProbe.bytes)) - bytesBefore;
        flood.push(...echoes);
        floodLost += lost;
        perRun.push(`flood run ${perRun.length + 1}: p95 ${percentile(echoes, 0.95).toFixed(1)} ms`);
        // Ctrl-C: from its keydown until the shell's prompt is on screen again (the flood has scrolled it away).
        const pressedAt = page.evaluate(
          () => new Promise<number>((resolve) => document.addEventListener("keydown", (event) => resolve(event.timeStamp), { once: true, capture: true })),
        );
        await page.keyboard.press("Control+c");
        stops.push(await onScreen(page, "ready$", await pressedAt));
        await page.waitForTimeout(500);
      } else {
        const { echoes, lost } = await keysRun(page);
        floor.push(...echoes);
        floorLost += lost;
        // The keys typed at the prompt are cleared.
        await page.keyboard.press("Control+c");
        await page.waitForTimeout(300);
      }
    }
    console.log(
      [
        `terminal echo, ${RUNS} flood runs and ${RUNS} floor runs alternated, ${KEYS_PER_RUN} keys each; screen ${size}; ${process.env.KORVANTH_BIN ?? "build/debug"}`,
        `load average (1, 5, 15 min): ${loadBefore} at the start, ${load()} at the end`,
        `during \`yes\`: key to the frame after its echo reached the page: ${summary(flood)}; lost ${floodLost}`,
        `  ${perRun.join("; ")}`,
        `  the page received ${(floodBytes / 1e6 / (floodMs / 1000)).toFixed(1)} MB/s of events meanwhile`,
        `floor (idle shell, same keys): ${summary(floor)}; lost ${floorLost}`,
        `Ctrl-C during \`yes\` until the shell's prompt is on screen: ${summary(stops)}`,
      ].join("\n"),
    );
  } finally {
    await backend.stop();
    await browser.close();
    home.remove();
  }
});
