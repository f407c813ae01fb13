// The terminal panel against routed commands: a resize that the backend answers "not found" for a tab
// whose session is still opening must not mark that session closed once it is open (keys typed into it
// would be dropped); output lost with a closed event socket is read back and drawn once it reopens, and so is
// output the backend skipped, once the shell is quiet; closing the last tab clears the screen.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SKIPPED_QUIET_MS } from "../../src/features/terminal/terminalModel";
import { startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

describe("terminal panel against routed commands", () => {
  let harness: RoutedHarness;
  beforeAll(async () => {
    harness = await startRoutedHarness();
  });
  afterAll(async () => {
    await harness?.close();
  });

  it("keys typed into a new tab reach its shell even when a resize for it was answered late", async () => {
    const opened = new Set<string>();
    const { page } = await harness.open({
      handlers: {
        list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
        terminal_open: async (args) => {
          await wait(100);
          opened.add(String(args.terminalId));
          return { id: args.terminalId };
        },
        // A resize for a session not yet open is refused, and the answer comes after the open's.
        terminal_resize: async (args) => {
          if (opened.has(String(args.terminalId))) return null;
          await wait(600);
          throw "Terminal session not found";
        },
        terminal_write: () => null,
      },
    });
    await page.locator('[data-connection="open"]').waitFor();
    await page.getByRole("button", { name: /alpha/ }).click();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Terminal" }).click();
    const ready = () => page.getByRole("status").filter({ hasText: /terminal/i }).count();
    await expect.poll(ready, { timeout: 15_000 }).toBe(0);
    await page.getByRole("button", { name: "New terminal" }).click();
    await expect.poll(() => opened.size, { timeout: 15_000 }).toBe(2);
    await expect.poll(ready, { timeout: 15_000 }).toBe(0);
    await wait(800); // past any late resize answer
    const second = [...opened][1];
    await page.getByTestId("terminal-screen").click();
    await page.keyboard.type("ls");
    const written = () =>
      harness.server.calls
        .filter((call) => call.command === "terminal_write" && call.args?.terminalId === second)
        .map((call) => call.args?.data)
        .join("");
    await expect.poll(written, { timeout: 5_000 }).toBe("ls");
  });

  it("redraws the shell from the backend's kept output when the event socket reopens", async () => {
    let terminalId = "";
    let kept = "";
    const readAt: number[] = []; // when each read of the kept output reached the backend
    const { page } = await harness.open({
      handlers: {
        list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
        terminal_open: (args) => {
          terminalId = String(args.terminalId);
          return { id: args.terminalId };
        },
        terminal_resize: () => null,
        terminal_read_output: (args) => {
          readAt.push(Date.now());
          if (args.workspaceId !== "w1" || args.terminalId !== terminalId) throw "Terminal session not found";
          return kept;
        },
      },
    });
    await page.locator('[data-connection="open"]').waitFor();
    await page.getByRole("button", { name: /alpha/ }).click();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Terminal" }).click();
    await expect.poll(() => page.getByRole("status").filter({ hasText: /terminal/i }).count(), { timeout: 15_000 }).toBe(0);
    const screen = () => page.evaluate(() => document.querySelector("[data-testid=terminal-screen] .xterm-rows")?.textContent ?? "");
    const output = (data: string) => harness.server.emit("terminal-output", { workspaceId: "w1", terminalId, data });

    output("$ seq 3\r\n1\r\n");
    await expect.poll(screen).toContain("1");
    // The socket goes while "2", "3" and the prompt are on their way: only the backend has them now.
    harness.server.dropSockets(false);
    kept = "$ seq 3\r\n1\r\n2\r\n3\r\n$ done";
    const reads = () => harness.server.calls.filter((call) => call.command === "terminal_read_output").length;
    await expect.poll(reads, { timeout: 15_000 }).toBe(1);
    await expect.poll(screen, { timeout: 15_000 }).toContain("$ done");
    expect((await screen()).match(/seq 3/g)).toHaveLength(1); // drawn anew, not added to the old screen
    output("!");
    await expect.poll(screen).toContain("$ done!");

    // The backend skipped output of this shell for the page (it fell behind a flood): the newest output shows at
    // once, and once the shell has been quiet the kept output, gap and all, is read back and drawn.
    output("\r\n$ yes\r\ny\r\n");
    await expect.poll(screen).toContain("$ yes");
    harness.server.emit("terminal-output-skipped", { workspaceId: "w1", terminalId });
    kept = "$ yes\r\ny\r\nskipped-part\r\ny\r\n";
    for (let n = 0; n < 6; n++) {
      output("y\r\n");
      await wait(50);
    }
    kept += "^C\r\n$ ";
    const lastOutputAt = Date.now();
    output("^C\r\n$ ");
    await expect.poll(screen).toContain("^C");
    await expect.poll(reads).toBe(2);
    // Not while the flood went on, nor before the shell had been quiet for SKIPPED_QUIET_MS (200 ms): the page's
    // quiet wait starts when it receives the last output, which is after it was sent here.
    expect(readAt[1] - lastOutputAt).toBeGreaterThanOrEqual(SKIPPED_QUIET_MS);
    await expect.poll(screen).toContain("skipped-part");
    expect((await screen()).match(/\^C/g)).toHaveLength(1);

    // Closing the last tab takes its drawing with it; a new tab starts on a blank screen.
    await page.getByRole("button", { name: /^Close / }).click();
    await page.getByRole("status").filter({ hasText: "Open a terminal to start a session." }).waitFor();
    await expect.poll(screen).not.toContain("done");
    const closedId = terminalId;
    await page.getByRole("button", { name: "New terminal" }).click();
    await expect.poll(() => terminalId).not.toBe(closedId);
    await expect.poll(() => page.getByRole("status").filter({ hasText: /terminal/i }).count(), { timeout: 15_000 }).toBe(0);
    expect((await screen()).trim()).toBe("");
  });
});
