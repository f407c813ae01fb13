// The right panel's timers and failure paths against routed commands: the status poll never overlaps
// and stops while the page is hidden; discarding every unstaged change asks first and names the
// files; a scratchpad write the backend refuses keeps the text and says so, and the last edit goes
// out as the page closes.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { highlighted } from "./support/diffView";
import { ONBOARDED_SETTINGS, startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";

const file = (path: string) => ({ path, status: "M", additions: 1, deletions: 1 });
const STATUS = {
  branchName: "main",
  stagedFiles: [],
  unstagedFiles: [file("a.ts"), file("b.ts")],
  committedFiles: [],
  pushedFiles: [],
  totalAdditions: 2,
  totalDeletions: 2,
};
const LOG = { entries: [], total: 0, ahead: 0, behind: 0, aheadEntries: [], behindEntries: [], upstream: "origin/main" };

// A workspace "alpha" with the two changed files above, and the commands of one test.
const changedFiles = (extra: Record<string, () => unknown>) => ({
  list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
  get_git_status: () => STATUS,
  get_git_log: () => LOG,
  get_git_diffs: () => [],
  ...extra,
});

const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((hidden) => {
    Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);

describe("the git panel and the scratchpad against routed commands", () => {
  let harness: RoutedHarness;
  beforeAll(async () => {
    harness = await startRoutedHarness();
  });
  afterAll(async () => {
    await harness?.close();
  });

  const count = (command: string) => harness.server.calls.filter((call) => call.command === command).length;
  const openWorkspace = async (page: Page, tab: string) => {
    await page.locator('[data-connection="open"]').waitFor();
    await page.getByRole("button", { name: /alpha/ }).click();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: tab }).click();
  };

  it("polls the status one load at a time, and not at all while the page is hidden", async () => {
    let inFlight = 0;
    let most = 0;
    const { page } = await harness.open({
      clock: true,
      handlers: {
        list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
        // Slower than the poll's period: a load still running when the next tick is due.
        get_git_status: async () => {
          inFlight += 1;
          most = Math.max(most, inFlight);
          await new Promise((done) => setTimeout(done, 400));
          inFlight -= 1;
          return STATUS;
        },
        get_git_log: () => LOG,
      },
    });
    await openWorkspace(page, "Changes");
    await page.locator('[data-section="unstaged"][data-path="a.ts"]').waitFor();
    for (let step = 0; step < 8; step += 1) {
      await page.clock.runFor(3_000);
      await page.waitForTimeout(150);
    }
    expect(count("get_git_status")).toBeGreaterThan(2);
    expect(most).toBe(1);

    await setHidden(page, true);
    await page.waitForTimeout(500);
    const statusBefore = count("get_git_status");
    const logBefore = count("get_git_log");
    await page.clock.runFor(30_000);
    await page.waitForTimeout(500);
    expect(count("get_git_status")).toBe(statusBefore);
    expect(count("get_git_log")).toBe(logBefore);

    // Shown again: the missed load runs at once, without waiting for the next period.
    await setHidden(page, false);
    await expect.poll(() => count("get_git_status")).toBe(statusBefore + 1);
    await expect.poll(() => count("get_git_log")).toBe(logBefore + 1);
  });

  it("discarding every unstaged change asks first, names the files, and does nothing on cancel", async () => {
    const { page } = await harness.open({ handlers: changedFiles({ discard_unstaged_git_file: () => null }) });
    await openWorkspace(page, "Changes");
    const panel = page.getByTestId("git-panel");
    await panel.locator('[data-section="unstaged"][data-path="b.ts"]').waitFor();
    const ask = async () => {
      await panel.getByRole("button", { name: "Commit action" }).click();
      await page.getByRole("menuitemradio", { name: "Discard", exact: true }).click();
      await panel.getByRole("button", { name: "Discard", exact: true }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      const text = await dialog.textContent();
      expect(text).toContain("Discard unstaged changes in 2 files?");
      expect(text).toContain("Staged changes will be kept.");
      expect(text).toContain("a.ts");
      expect(text).toContain("b.ts");
      return dialog;
    };
    await (await ask()).getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(300);
    expect(count("discard_unstaged_git_file")).toBe(0);
    await (await ask()).getByRole("button", { name: "Discard", exact: true }).click();
    await expect.poll(() => harness.server.calls.filter((call) => call.command === "discard_unstaged_git_file").map((call) => call.args?.path)).toEqual(["a.ts", "b.ts"]);
  });

  it("in local mode an emptied commit message asks the user for one and no service for it", async () => {
    const { page } = await harness.open({ handlers: changedFiles({ generate_commit_message: () => "from the service", commit_git: () => "abc1234" }) });
    await openWorkspace(page, "Changes");
    const panel = page.getByTestId("git-panel");
    await panel.getByRole("textbox", { name: "Commit message" }).fill("");
    await panel.getByRole("button", { name: "Commit action" }).click();
    await page.getByRole("menuitemradio", { name: "Commit", exact: true }).click();
    await panel.getByRole("button", { name: "Commit", exact: true }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Write a commit message: without an account service none is generated.");
    expect(count("generate_commit_message")).toBe(0);
    expect(count("commit_git")).toBe(0);
  });

  it("the open review reads the diffs again only when the status changes, and a reload of the same patch keeps the lines on screen, so a hovered line keeps its comment button, whose box takes the focus", async () => {
    const diff = ["diff --git a/a.ts b/a.ts", "--- a/a.ts", "+++ b/a.ts", "@@ -1,2 +1,2 @@", " const a = 1;", "-const b = 2;", "+const b = 3;", ""].join("\n");
    let status = STATUS;
    const { page } = await harness.open({
      handlers: {
        list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
        get_git_status: () => status,
        get_git_log: () => LOG,
        get_git_diffs: () => [{ path: "a.ts", diff }],
      },
    });
    await openWorkspace(page, "Changes");
    await page.getByTestId("git-panel").locator('[data-section="unstaged"][data-path="a.ts"]').click();
    const block = page.getByRole("region", { name: "Review" }).locator('[data-diff-path="a.ts"]');
    const line = block.locator('[data-line-type="change-addition"]').first();
    await highlighted(block);
    // The open review asks for the status every 1.5 s; an unchanged status reads no diff.
    const loads = count("get_git_diffs");
    const polls = count("get_git_status");
    await expect.poll(() => count("get_git_status"), { timeout: 10_000 }).toBeGreaterThanOrEqual(polls + 2);
    expect(count("get_git_diffs")).toBe(loads);
    await line.hover();
    const button = block.locator("[data-utility-button]").first();
    await button.waitFor();
    await button.evaluate((node) => ((window as unknown as { kept: Element }).kept = node));
    // Another file's counts change: the diffs are read again, and a.ts's patch comes back the same.
    status = { ...STATUS, unstagedFiles: [file("a.ts"), { ...file("b.ts"), additions: 4 }] };
    await expect.poll(() => count("get_git_diffs"), { timeout: 10_000 }).toBe(loads + 1);
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { kept: Element }).kept.isConnected)).toBe(true);
    await button.click({ timeout: 2_000 });
    await page.getByTestId("comment-draft").waitFor();
    // The box opened by "+" takes the keys at once.
    await page.keyboard.type("why 3?");
    await expect.poll(() => page.getByTestId("comment-draft").getByRole("textbox", { name: "Comment" }).inputValue()).toBe("why 3?");
  });

  it("a review opened on one file of several draws only that file: the others are closed from the first frame, and open on a click", async () => {
    const patch = (path: string) => [`diff --git a/${path} b/${path}`, `--- a/${path}`, `+++ b/${path}`, "@@ -1,2 +1,2 @@", " const a = 1;", "-const b = 2;", "+const b = 3;", ""].join("\n");
    const { page } = await harness.open({ handlers: changedFiles({ get_git_diffs: () => [{ path: "a.ts", diff: patch("a.ts") }, { path: "b.ts", diff: patch("b.ts") }] }) });
    await openWorkspace(page, "Changes");
    // Records every diff drawn into the review, from before the click on.
    await page.evaluate(() => {
      const drawn = ((window as unknown as { drawn: string[] }).drawn = [] as string[]);
      new MutationObserver(() => {
        for (const element of document.querySelectorAll("[data-diff-path] diffs-container")) {
          const path = element.closest("[data-diff-path]")!.getAttribute("data-diff-path")!;
          if (!drawn.includes(path)) drawn.push(path);
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await page.getByTestId("git-panel").locator('[data-section="unstaged"][data-path="b.ts"]').click();
    const review = page.getByRole("region", { name: "Review" });
    await highlighted(review.locator('[data-diff-path="b.ts"]'));
    expect(await page.evaluate(() => (window as unknown as { drawn: string[] }).drawn)).toEqual(["b.ts"]);
    await expect.poll(() => review.getByRole("button", { name: "Expand a.ts" }).getAttribute("aria-expanded")).toBe("false");
    await review.getByRole("button", { name: "Expand a.ts" }).click();
    await highlighted(review.locator('[data-diff-path="a.ts"]'));
    expect(await page.evaluate(() => (window as unknown as { drawn: string[] }).drawn)).toEqual(["b.ts", "a.ts"]);
  });

  // A long file whose patch stays the same, and a short one that gains a line with each read (its header's count
  // tells which read is shown); the review opened on the long one.
  const longAndShort = async () => {
    const long = ["diff --git a/long.ts b/long.ts", "--- a/long.ts", "+++ b/long.ts", "@@ -1,400 +1,400 @@"];
    for (let line = 1; line <= 400; line += 1) long.push(`-const v${line} = ${line};`, `+const v${line} = ${line + 1};`);
    const short = (lines: number) =>
      ["diff --git a/short.ts b/short.ts", "--- a/short.ts", "+++ b/short.ts", `@@ -0,0 +1,${lines} @@`, ...Array.from({ length: lines }, (_, line) => `+const s${line} = 1;`), ""].join("\n");
    const state = { read: 0, status: { ...STATUS, unstagedFiles: [file("long.ts"), file("short.ts")] } };
    const { page } = await harness.open({
      handlers: changedFiles({
        get_git_status: () => state.status,
        get_git_diffs: () => {
          state.read += 1;
          return [{ path: "long.ts", diff: `${long.join("\n")}\n` }, { path: "short.ts", diff: short(state.read) }];
        },
      }),
    });
    await openWorkspace(page, "Changes");
    await page.getByTestId("git-panel").locator('[data-section="unstaged"][data-path="long.ts"]').click();
    const review = page.getByRole("region", { name: "Review" });
    // The scrolling box is the diff kit's virtualizer root inside the review.
    const scroller = review.locator("[data-diff-path]").first().locator("xpath=ancestor::div[contains(@class,'overflow-auto')][1]");
    const place = () => scroller.evaluate((box) => box.scrollTop);
    return { page, review, scroller, place, state };
  };

  it("a review scrolled as soon as its first lines show stays where it was scrolled while the file is highlighted", async () => {
    const { review, scroller, place } = await longAndShort();
    const long = review.locator('[data-diff-path="long.ts"]');
    await long.locator("[data-line]").first().waitFor({ state: "attached" });
    await scroller.evaluate((box) => (box.scrollTop = 4000));
    await highlighted(long);
    await review.page().waitForTimeout(500);
    expect(Math.abs((await place()) - 4000)).toBeLessThan(2);
  });

  it("a re-read that changes the patches keeps the review's scroll place: the files parsed before stay on screen until the new ones are parsed", async () => {
    const { page, review, scroller, place, state } = await longAndShort();
    await highlighted(review.locator('[data-diff-path="long.ts"]'));
    await review.getByRole("button", { name: "Expand short.ts" }).click();
    await scroller.evaluate((box) => (box.scrollTop = 3000));
    await page.waitForTimeout(300);
    const before = await place();
    expect(before).toBeGreaterThan(2500);
    const reads = count("get_git_diffs");
    // Records whether the review ever drops its files while the new patches are parsed.
    await page.evaluate(() => {
      const scope = window as unknown as { emptied: boolean };
      scope.emptied = false;
      new MutationObserver(() => {
        if (!document.querySelector('[data-diff-path="long.ts"]')) scope.emptied = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    state.status = { ...STATUS, unstagedFiles: [file("long.ts"), { ...file("short.ts"), additions: 2 }] };
    await expect.poll(() => count("get_git_diffs"), { timeout: 10_000 }).toBeGreaterThan(reads);
    // The short file's new patch is shown, and the place is where the reader left it.
    await review.getByRole("button", { name: "Collapse short.ts" }).filter({ hasText: `+${state.read}` }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { emptied: boolean }).emptied)).toBe(false);
    expect(Math.abs((await place()) - before)).toBeLessThan(2);
  });

  const scratchpadHandlers = (write: (args: Record<string, unknown>) => unknown) => ({
    get_app_settings: () => ({ ...ONBOARDED_SETTINGS, scratchpadEnabled: true }),
    list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
    get_git_status: () => ({ ...STATUS, unstagedFiles: [] }),
    get_git_log: () => LOG,
    scratchpad_resolve_branch: () => ({ branchId: "b1", branchName: "main", path: "/home/u/korvanth/scratchpad/b1.md" }),
    scratchpad_read: () => "older text on disk",
    scratchpad_write: write,
  });

  it("a write the backend refuses keeps the text, says so, and the text survives a reload", async () => {
    const { page, kept } = await harness.open({
      handlers: scratchpadHandlers(() => {
        throw new Error("No space left on device");
      }),
    });
    await openWorkspace(page, "Scratchpad");
    const note = page.getByRole("textbox", { name: "Scratchpad" });
    await expect.poll(() => note.inputValue()).toBe("older text on disk");
    await note.fill("my newer plan");
    await expect.poll(() => page.getByTestId("scratchpad").getByRole("alert").textContent()).toContain("No space left on device");
    expect(await note.inputValue()).toBe("my newer plan");
    await expect.poll(() => kept["korvanth.scratchpad.b1"]).toBe("my newer plan");

    // After a reload the unsaved copy wins over the older file, and is offered to the backend again.
    const writesBefore = count("scratchpad_write");
    await page.reload();
    await openWorkspace(page, "Scratchpad");
    await expect.poll(() => page.getByRole("textbox", { name: "Scratchpad" }).inputValue()).toBe("my newer plan");
    await expect.poll(() => count("scratchpad_write")).toBeGreaterThan(writesBefore);
  });

  it("the last edit is written as the page closes, before the save delay", async () => {
    const { page } = await harness.open({ handlers: scratchpadHandlers(() => null) });
    await openWorkspace(page, "Scratchpad");
    const note = page.getByRole("textbox", { name: "Scratchpad" });
    await expect.poll(() => note.inputValue()).toBe("older text on disk");
    await note.fill("written just before closing");
    await page.close({ runBeforeUnload: true });
    await expect
      .poll(() => harness.server.calls.filter((call) => call.command === "scratchpad_write").map((call) => call.args?.content))
      .toEqual(["written just before closing"]);
  });
});
