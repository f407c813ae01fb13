// The main loop in local mode as a new user runs it, on the real `korvanth --headless`, the real Codex CLI
// against the loopback model server and real git worktrees: a session of ten turns over two worktrees shows
// no red text and answers no command with a 4xx twice for the same cause, and the home composer keeps no sent
// draft; after a branch rename and a reload with another tab active, the page returns to that worktree and a
// message sent in each thread tab runs its turn; the Files panel lists no .git, and the phone header shows the
// thread's title.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page, Response } from "playwright-core";
import { hasBackend, peersPresent, waitUntilLive } from "./support/backend";
import { realCodexBinary, textReply } from "./support/codex";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

// Visible words drawn in a red hue, whatever the colour's notation: each distinct colour is painted on a
// canvas and read back as RGB.
function redTextOnScreen(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true })!;
    const isRed = new Map<string, boolean>();
    const red = (color: string) => {
      if (!isRed.has(color)) {
        context.clearRect(0, 0, 1, 1);
        context.fillStyle = "#000";
        context.fillStyle = color;
        context.fillRect(0, 0, 1, 1);
        const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
        isRed.set(color, a > 100 && r > 140 && r > 1.6 * g && r > 1.6 * b);
      }
      return isRed.get(color)!;
    };
    const found: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent?.trim();
      const parent = node.parentElement;
      if (!text || !parent || parent.getClientRects().length === 0) continue;
      const style = getComputedStyle(parent);
      if (style.visibility === "hidden" || Number(style.opacity) === 0) continue;
      // Counts of removed lines (a diff's "−3") are red by design; red words are an error shown.
      if (red(style.color) && !/^[−-]?\d+$/.test(text)) found.push(text);
    }
    return found;
  });
}

describe.skipIf(!runnable)("the local-mode loop against the real backend", () => {
  let bench: RealWorkbench;
  let page: Page;
  // Every command the page's bridge saw answered with a 4xx, as "command: text".
  const refused: string[] = [];

  const sidebar = () => page.getByRole("complementary", { name: "Sidebar" });
  const row = (name: string | RegExp) => sidebar().getByTestId("worktree-row").filter({ hasText: name });
  const transcript = () => page.evaluate(() => document.querySelector("[data-testid=transcript]")?.textContent ?? "");
  const tabs = () => page.getByRole("tablist", { name: "Threads" }).getByRole("tab");
  const idle = () => expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 30_000 }).toBe(0);
  const answered = async (text: string) => {
    await expect.poll(transcript, { timeout: 30_000 }).toContain(text);
    await idle();
  };
  const openRow = async (name: string | RegExp) => {
    await row(name).click();
    await expect.poll(() => row(name).getAttribute("aria-current")).toBe("true");
    await page.getByRole("button", { name: "New thread" }).waitFor();
  };

  beforeAll(async () => {
    bench = await startRealWorkbench();
    page = bench.page;
    page.on("response", async (response: Response) => {
      const command = /\/invoke\/([^/?#]+)/.exec(response.url())?.[1];
      if (!command || response.status() < 400 || response.status() >= 500) return;
      refused.push(`${command}: ${(await response.text().catch(() => "")).slice(0, 200)}`);
    });
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("ten turns over two worktrees: no red text, and no command refused twice for one cause", async () => {
    // Two tasks from the home page, each a worktree of its own with its first turn.
    for (const [task, answer] of [
      ["Fix the login button", "Login button fixed"],
      ["Speed up the search", "Search sped up"],
    ]) {
      await sidebar().getByRole("button", { name: "New task" }).click();
      await page.getByRole("region", { name: "New task" }).waitFor();
      bench.model.addReply(textReply(answer));
      const box = page.getByRole("textbox", { name: "Message", exact: true });
      // The task sent before left no draft behind.
      expect(await box.inputValue()).toBe("");
      await box.fill(task);
      await box.press("Enter");
      await answered(answer);
    }
    // Eight more, turn about between the two worktrees, with the Changes panel open and then the Checks panel.
    const panels = page.getByRole("navigation", { name: "Panels" });
    for (let turn = 3; turn <= 10; turn += 1) {
      await openRow(turn % 2 ? "Fix the login button" : "Speed up the search");
      if (turn === 3) await panels.getByRole("button", { name: "Changes" }).click();
      if (turn === 7) await panels.getByRole("button", { name: "Checks" }).click();
      bench.model.addReply(textReply(`Answer number ${turn}`));
      await bench.send(`Question number ${turn}`);
      await answered(`Answer number ${turn}`);
      expect(await redTextOnScreen(page), `after turn ${turn}`).toEqual([]);
    }
    // Polls that run on timers have had their turns meanwhile; give them one more.
    await page.waitForTimeout(5_000);
    expect(await redTextOnScreen(page)).toEqual([]);
    const causes = new Map<string, number>();
    for (const cause of refused) causes.set(cause, (causes.get(cause) ?? 0) + 1);
    expect([...causes].filter(([, count]) => count > 1), refused.join("\n")).toEqual([]);
    expect(bench.lines.filter((line) => line.startsWith("pageerror"))).toEqual([]);
  }, 300_000);

  it("after a branch rename and a reload with another tab active, a message in each thread tab runs", async () => {
    await openRow("Fix the login button");
    await expect.poll(() => tabs().count()).toBe(1);
    await page.getByRole("button", { name: "New thread" }).click();
    await expect.poll(() => tabs().count(), { timeout: 30_000 }).toBe(2);
    bench.model.addReply(textReply("Second thread's first answer"));
    await bench.send("Start the second thread");
    await answered("Second thread's first answer");

    await row("Fix the login button").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename branch…" }).click();
    const field = page.getByRole("textbox", { name: "Branch name" });
    await field.fill("renamed-login-branch");
    await field.press("Enter");
    await expect
      .poll(async () => (await bench.invoke("list_workspaces")).some((entry: any) => entry.worktree?.branch === "renamed-login-branch"), { timeout: 30_000 })
      .toBe(true);

    // The second tab is the active one when the page reloads; the reload returns to its worktree.
    await page.reload();
    await waitUntilLive(page);
    await expect.poll(() => row("Fix the login button").getAttribute("aria-current"), { timeout: 15_000 }).toBe("true");
    await openRow("Fix the login button");
    await expect.poll(() => tabs().count()).toBe(2);
    // The answer that came just before the reload was saved: the active tab shows it at once.
    await expect.poll(transcript).toContain("Second thread's first answer");
    const names = await tabs().allTextContents();
    for (const [index, name] of names.entries()) {
      await page.getByRole("tab", { name: name.trim() }).click();
      await expect.poll(() => tabs().nth(index).getAttribute("aria-selected")).toBe("true");
      bench.model.addReply(textReply(`After the rename, tab ${index + 1}`));
      await bench.send(`Go on in tab ${index + 1}`);
      await answered(`After the rename, tab ${index + 1}`);
    }
    expect(await page.getByText(/thread not found|Turn failed to start/i).count()).toBe(0);
    expect(await redTextOnScreen(page)).toEqual([]);
  }, 180_000);

  it("the Files panel lists no .git, and the phone layout's header shows the thread's title", async () => {
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Files" }).click();
    const tree = page.getByRole("tree", { name: "Files" });
    await tree.locator('[data-path="README.md"]').waitFor({ timeout: 15_000 });
    expect(await tree.locator('[data-path^=".git"]').count()).toBe(0);

    const title = (await page.getByRole("tablist", { name: "Threads" }).locator('[aria-selected="true"]').textContent())!.trim();
    expect(title).not.toBe("");
    await page.setViewportSize({ width: 420, height: 800 });
    await expect.poll(() => page.getByTestId("workbench").getAttribute("class")).toContain("layout-phone");
    await expect.poll(() => page.locator("header").first().textContent()).toContain(title);
    await page.setViewportSize({ width: 1280, height: 800 });
  }, 60_000);
});
