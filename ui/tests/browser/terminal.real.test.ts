// The terminal panel as a user works it, against the real `korvanth --headless` and a real shell: typed
// input comes back on screen, a flood of output leaves the page taking keys, tabs switch with their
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
  // The command names of a process's children.
  const children = (pid: number | undefined) => {
    if (pid === undefined) return [];
    try {
      return execFileSync("ps", ["-o", "comm=", "--ppid", String(pid)], { encoding: "utf8" }).split("\n").map((line) => line.trim()).filter(Boolean);
    } catch {
      return []; // ps answers 1 when there are none
    }
  };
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

  it("while `yes` floods the terminal the composer takes and shows typed keys; Ctrl-C then brings the prompt back", async () => {
    // Event sockets the page opens from here on (a page far behind may lose its socket and reopen it).
    let reopened = 0;
    page.on("websocket", (socket) => void (socket.url().includes("/events") && reopened++));
    await type("yes");
    await expect.poll(() => children(shells()[0]), { timeout: 15_000 }).toContain("yes");
    await page.waitForTimeout(300);
    // Each key shows in the composer while the stream runs. The limits only guard against a hang: how fast a
    // key shows during a flood is measured by bench/page/terminal_echo.bench.ts.
    const box = page.getByRole("textbox", { name: "Message", exact: true });
    await box.focus();
    let typed = "";
    for (const letter of "abcde") {
      await page.keyboard.press(letter);
      typed += letter;
      await expect.poll(() => box.inputValue(), { timeout: 15_000 }).toBe(typed);
    }
    expect(children(shells()[0]), "the stream ended before the keys were typed").toContain("yes");
    // Ctrl-C in the terminal ends the stream; its echo and the shell's next prompt are the newest output and show.
    await page.getByTestId("terminal-screen").click();
    await page.keyboard.press("Control+c");
    await expect.poll(() => children(shells()[0]), { timeout: 15_000 }).not.toContain("yes");
    await expect.poll(screen, { timeout: 30_000, interval: 250 }).toContain("^C");
    await type("echo after-$((3+4))");
    await expect.poll(screen, { timeout: 30_000, interval: 250 }).toContain("after-7");
    console.log(`the event socket reopened ${reopened} times during the stream`);
    await box.fill("");
  }, 120_000);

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
