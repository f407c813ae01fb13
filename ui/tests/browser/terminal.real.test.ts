// The terminal panel as a user works it, against the real `korvanth --headless` and a real shell: typed
// input comes back on screen, a 50 MB stream leaves the page answering keys, tabs switch with their
// output kept, and closing a tab ends its shell (seen in /proc).
import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent } from "./support/backend";
import { realCodexBinary } from "./support/codex";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

describe.skipIf(!runnable)("terminal panel against the real backend", () => {
  let bench: RealWorkbench;
  let page: Page;

  // The rows xterm draws, as text.
  const screen = () => page.evaluate(() => document.querySelector("[data-testid=terminal-screen] .xterm-rows")?.textContent ?? "");
  // The shells the program runs under pseudo-terminals: its children that are shells.
  const shells = () =>
    execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(bench.backend.pid)], { encoding: "utf8" })
      .split("\n")
      .map((line) => line.trim().split(/\s+/))
      .filter(([, comm]) => comm && /^(sh|bash|dash|zsh)$/.test(comm))
      .map(([pid]) => Number(pid));
  const alive = (pid: number) => {
    try {
      const stat = execFileSync("cat", [`/proc/${pid}/stat`], { encoding: "utf8" });
      return !/^\d+ \([^)]*\) Z/.test(stat);
    } catch {
      return false;
    }
  };
  const type = async (text: string) => {
    await page.getByTestId("terminal-screen").click();
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
  };

  beforeAll(async () => {
    bench = await startRealWorkbench();
    page = bench.page;
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("opens a shell sized to the panel; echo hi comes back on screen", async () => {
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Terminal" }).click();
    const tabs = page.getByRole("tablist", { name: "Terminals" });
    await expect.poll(() => tabs.getByRole("tab").allTextContents()).toEqual(["Terminal 1"]);
    await expect.poll(() => page.getByRole("status").filter({ hasText: /terminal/i }).count(), { timeout: 20_000 }).toBe(0);
    await type("echo hi-$((6*7))");
    await expect.poll(screen, { timeout: 15_000 }).toContain("hi-42");
    await screenshot(page, "terminal.png");
  });

  it("a 50 MB stream keeps the page answering keys within 100 ms", async () => {
    // Event sockets the page opens from here on: the backend closes a page's socket once it falls 64 MiB behind.
    let reopened = 0;
    page.on("websocket", (socket) => void (socket.url().includes("/events") && reopened++));
    await type("yes | head -c 50000000");
    // While the stream runs, a key pressed in the composer shows in it within 100 ms.
    const box = page.getByRole("textbox", { name: "Message", exact: true });
    await page.waitForTimeout(300);
    // From the moment the browser took the key (the event's time stamp) to the frame that shows it; the
    // first key after focusing is not counted (it wakes the composer's suggestions).
    const delays: number[] = [];
    for (const letter of "xabcde") {
      await box.focus();
      await page.evaluate(() => {
        const area = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
        (window as unknown as { keyDelay: Promise<number> }).keyDelay = new Promise<number>((resolve) => {
          let pressed = 0;
          area.addEventListener("keydown", (event) => (pressed = event.timeStamp), { once: true });
          area.addEventListener("input", () => requestAnimationFrame(() => resolve(performance.now() - pressed)), { once: true });
        });
      });
      await page.keyboard.press(letter);
      const delay = await page.evaluate(() => (window as unknown as { keyDelay: Promise<number> }).keyDelay);
      if (letter !== "x") delays.push(delay);
      await page.waitForTimeout(200);
    }
    expect(Math.max(...delays), `delays ${delays.join(", ")}`).toBeLessThan(100);
    console.log(`key delays during the stream: ${delays.map((delay) => delay.toFixed(1)).join(", ")} ms`);
    // After the flood the shell answers on screen again, also when the event socket was closed meanwhile and
    // what was queued for it lost: the page then reads the shell's kept output back and redraws from it.
    const started = Date.now();
    await type("echo after-$((3+4))");
    await expect.poll(screen, { timeout: 200_000, interval: 500 }).toContain("after-7");
    console.log(`the terminal answered ${((Date.now() - started) / 1000).toFixed(1)} s after the keys; the event socket reopened ${reopened} times`);
    await box.fill("");
  }, 300_000);

  it("a second tab keeps its own output; cycling returns to the first with its screen; closing a tab ends its shell", async () => {
    const before = shells();
    expect(before.length).toBe(1);
    await page.getByRole("button", { name: "New terminal" }).click();
    const tabs = page.getByRole("tablist", { name: "Terminals" });
    await expect.poll(() => tabs.getByRole("tab").allTextContents()).toEqual(["Terminal 1", "Terminal 2"]);
    await expect.poll(() => shells().length, { timeout: 15_000 }).toBe(2);
    // Keys typed before the session is ready are not sent: wait for it.
    await expect.poll(() => page.getByRole("status").filter({ hasText: /terminal/i }).count(), { timeout: 20_000 }).toBe(0);
    await type("echo second-$((2+3))");
    await expect.poll(screen, { timeout: 15_000 }).toContain("second-5");
    await tabs.getByRole("tab", { name: "Terminal 1" }).click();
    await expect.poll(screen, { timeout: 15_000 }).toContain("after-7");
    expect(await screen()).not.toContain("second-5");

    const [second] = shells().filter((pid) => !before.includes(pid));
    await page.getByRole("button", { name: "Close Terminal 2" }).click();
    await expect.poll(() => alive(second), { timeout: 15_000 }).toBe(false);
    expect(alive(before[0])).toBe(true);
    await page.getByRole("button", { name: "Close Terminal 1" }).click();
    await expect.poll(() => alive(before[0]), { timeout: 15_000 }).toBe(false);
    await expect.poll(() => page.getByRole("status").filter({ hasText: "Open a terminal to start a session." }).count()).toBe(1);
    expect(bench.lines.filter((line) => line.startsWith("pageerror"))).toEqual([]);
  });
});
