// The sidebar against routed commands: worktrees sorted into "In Progress" and "Done" by their pull
// requests, a collapsed group that stays collapsed after a reload, the archive button that asks first
// and does not open the row, a working thread's activity text, and the text shown without repositories.
import { afterAll, beforeAll, expect, it } from "vitest";
import { SIGNED_IN, startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";

let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

const worktree = (id: string, branch: string, isPrimary = false) =>
  workspaceRecord(id, branch, { kind: "worktree", parentId: "r1", worktree: { branch, isPrimary } });
const LIST = [workspaceRecord("r1", "alpha"), worktree("p1", "main", true), worktree("w1", "feature/open"), worktree("w2", "feature/merged"), worktree("w3", "feature/wip")];
const PULLS: Record<string, unknown> = {
  w1: { prNumber: 7, prUrl: null, prStatus: "OPEN", prTitle: null },
  w2: { prNumber: 8, prUrl: null, prStatus: "MERGED", prTitle: null },
};

it("sorts worktrees by their pull requests, keeps a collapsed group after a reload, and archives only after confirming", async () => {
  const { page, kept } = await harness.open({
    handlers: {
      list_workspaces: () => LIST,
      get_workspace_pull_request: (args) => PULLS[String(args.workspaceId)] ?? { prNumber: null, prUrl: null, prStatus: null, prTitle: null },
      get_workspaces_pushed_totals: () => [{ workspaceId: "w3", additions: 12, deletions: 3 }],
      remove_worktree: () => null,
    },
  });
  const group = (name: string) => page.getByRole("list", { name: `${name} worktrees` });
  await expect.poll(() => group("Done").getByTestId("worktree-row").count()).toBe(2);
  expect(await group("In Progress").getByTestId("worktree-row").allTextContents()).toEqual([expect.stringContaining("feature/wip")]);
  expect(await page.getByLabel("12 additions, 3 deletions").count()).toBe(1);
  expect(await page.getByLabel("Pull request open").count()).toBe(1);
  expect(await page.getByLabel("Pull request merged").count()).toBe(1);
  // The primary worktree of a repository with branches has no row of its own.
  expect(await page.getByTestId("worktree-row").filter({ hasText: /^main/ }).count()).toBe(0);

  await page.getByRole("region", { name: "Done" }).getByRole("button", { name: "Collapse group" }).click();
  await expect.poll(() => group("Done").count()).toBe(0);
  await expect.poll(() => kept["korvanth.collapsedWorktreeStatusGroups"]).toBe('["done"]');
  await page.reload();
  await page.getByRole("region", { name: "Done" }).getByRole("button", { name: "Expand group" }).waitFor();
  expect(await group("Done").count()).toBe(0);

  const wip = page.getByTestId("worktree-row").filter({ hasText: "feature/wip" });
  await wip.hover();
  await wip.getByRole("button", { name: "Archive branch" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Archive branch" });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  expect(harness.server.calls.filter((call) => call.command === "remove_worktree")).toHaveLength(0);
  // The button did not open the worktree.
  expect(await wip.getAttribute("aria-current")).toBeNull();
  await wip.hover();
  await wip.getByRole("button", { name: "Archive branch" }).click();
  await confirm.getByRole("button", { name: "Archive" }).click();
  await expect.poll(() => page.getByTestId("worktree-row").filter({ hasText: "feature/wip" }).count()).toBe(0);
  expect(harness.server.calls.filter((call) => call.command === "remove_worktree").map((call) => call.args)).toEqual([{ id: "w3", force: false }]);
});

it("a working thread's row says so in a shimmer the compositor moves, read once, and still under reduced motion", async () => {
  const { page } = await harness.open({ handlers: { list_workspaces: () => LIST } });
  await page.locator('[data-connection="open"]').waitFor();
  const agent = (method: string, params: Record<string, unknown>) => harness.server.emit("app-server-event", { workspace_id: "w3", message: { method, params } });
  const row = page.getByTestId("worktree-row").filter({ hasText: "feature/wip" });
  const activity = row.locator("[aria-live=polite]");
  agent("turn/started", { threadId: "t1", turn: { id: "u1" } });
  await expect.poll(() => activity.textContent()).toBe("Working");
  // Every running animation of the text moves it by transform alone: nothing repaints it frame by frame.
  const animated = () =>
    activity.evaluate((element) =>
      element.getAnimations({ subtree: true }).map((animation) => [
        ...new Set((animation.effect as KeyframeEffect).getKeyframes().flatMap((frame) => Object.keys(frame).filter((key) => !["offset", "computedOffset", "easing", "composite"].includes(key)))),
      ]),
    );
  expect(await animated()).toEqual([["transform"], ["transform"]]);
  await page.emulateMedia({ reducedMotion: "reduce" });
  expect(await animated()).toEqual([]);
  expect(await activity.evaluate((element) => getComputedStyle(element).color)).toBe("rgb(113, 113, 122)");
  await page.emulateMedia({ reducedMotion: "no-preference" });
  agent("turn/completed", { threadId: "t1", turn: { id: "u1" } });
  await expect.poll(() => activity.count()).toBe(0);
});

it("without repositories the sidebar says how to start", async () => {
  const { page } = await harness.open();
  await page.getByRole("complementary", { name: "Sidebar" }).getByText("No repositories yet. Add one to get started.").waitFor();
});

it("a worktree whose folder is gone says so in its row, with the whole sentence on hover", async () => {
  const problem = "The folder of workspace \"feature/wip\" is missing: /home/u/.korvanth/worktrees/alpha/feature-wip";
  const list = LIST.map((entry) => (entry.id === "w3" ? { ...entry, folderProblem: problem } : entry));
  const { page } = await harness.open({ handlers: { list_workspaces: () => list } });
  const row = page.getByTestId("worktree-row").filter({ hasText: "feature/wip" });
  await expect.poll(() => row.getByRole("status").getAttribute("title")).toBe(problem);
  expect(await row.getByRole("status").textContent()).toBe(problem);
  // The other rows are listed as before.
  expect(await page.getByTestId("worktree-row").getByRole("status").count()).toBe(1);
});

it("a row's thread can be pinned, renamed and unpinned from its context menu", async () => {
  const { page, kept } = await harness.open({
    handlers: {
      list_workspaces: () => [workspaceRecord("r1", "alpha"), worktree("p1", "main", true), worktree("w1", "feature/login")],
      db_branch_history: (args) =>
        args.workspaceId === "w1"
          ? { branch: { activeSessionId: "t1" }, sessions: [{ id: "t1", title: "Fix the login", updatedAt: Date.now() - 120_000, messages: [] }] }
          : { branch: null, sessions: [] },
      resume_thread: () => ({ result: { thread: { id: "t1", turns: [] } } }),
      account_rate_limits: () => ({ result: {} }),
      prompts_list: () => [],
    },
  });
  const row = page.getByTestId("worktree-row");
  await row.click();
  await expect.poll(() => row.textContent()).toContain("Fix the login");
  const menu = async (item: string) => {
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: item }).click();
  };
  await menu("Pin thread");
  const pinned = page.getByRole("region", { name: "Pinned" });
  await expect.poll(() => pinned.textContent()).toContain("Fix the login");
  expect(await pinned.getByLabel("Pinned").count()).toBe(1);
  await expect.poll(() => Object.keys(JSON.parse(kept["korvanth.pinnedThreads"] ?? "{}"))).toEqual(["w1:t1"]);

  await menu("Rename thread…");
  const field = page.getByRole("textbox", { name: "Thread name" });
  expect(await field.inputValue()).toBe("Fix the login");
  await field.fill("Login fix");
  await field.press("Enter");
  await expect.poll(() => pinned.textContent()).toContain("Login fix");
  expect(await row.textContent()).toContain("Login fix");

  await menu("Unpin thread");
  await expect.poll(() => pinned.count()).toBe(0);
});

it("a worktree whose folder cannot be checked is archived only after a warning that names that, and then by force", async () => {
  const { page } = await harness.open({
    handlers: {
      list_workspaces: () => LIST,
      check_worktree_removal: () => {
        throw 'Failed to check "feature/wip" for uncommitted work: fatal: not a git repository';
      },
      remove_worktree: () => null,
    },
  });
  const wip = page.getByTestId("worktree-row").filter({ hasText: "feature/wip" });
  await wip.hover();
  await wip.getByRole("button", { name: "Archive branch" }).click();
  const confirm = page.getByRole("alertdialog", { name: "Archive branch" });
  await confirm.getByText(/could not be checked for uncommitted work \(Failed to check "feature\/wip".*\); anything in it will be permanently deleted/).waitFor();
  await confirm.getByRole("button", { name: "Archive and lose changes" }).click();
  await expect.poll(() => harness.server.calls.filter((call) => call.command === "remove_worktree").map((call) => call.args)).toEqual([{ id: "w3", force: true }]);
});

it("after a reload the pins of worktrees not opened yet show with their stored names, and no agent starts for them", async () => {
  const stored = (id: string, title: string | null) => ({ id, title, updatedAt: "2026-01-01 00:00:00", messages: [] });
  const history: Record<string, unknown> = {
    w1: { branch: { activeSessionId: "t1" }, sessions: [stored("t1", "Agent 2")] },
    w3: { branch: { activeSessionId: "t3" }, sessions: [stored("t3", "Draft the release notes")] },
  };
  const { page } = await harness.open({
    handlers: {
      list_workspaces: () => LIST,
      db_branch_history: (args) => history[String(args.workspaceId)] ?? { branch: null, sessions: [] },
    },
    storage: { ...SIGNED_IN, "korvanth.pinnedThreads": JSON.stringify({ "w1:t1": 1, "w3:t3": 2 }) },
  });
  const pinned = page.getByRole("region", { name: "Pinned" });
  await expect.poll(() => pinned.getByRole("button").allTextContents()).toEqual([expect.stringContaining("Agent 2"), expect.stringContaining("Draft the release notes")]);
  expect(harness.server.calls.filter((call) => ["connect_workspace", "start_thread", "resume_thread", "list_threads"].includes(call.command))).toEqual([]);
});
