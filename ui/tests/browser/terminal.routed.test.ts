// The terminal panel against routed commands: a resize that the backend answers "not found" for a tab
// whose session is still opening must not mark that session closed once it is open (keys typed into it
// would be dropped).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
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
});
