// The home page as a user works it, against the real `korvanth --headless`, a real git repository and
// the real Codex CLI with the loopback model server: a message sent from the home composer becomes a
// task with its own worktree on a branch named after the message, and the first message reaches the
// model; in local mode such a task runs three turns without a failed follow-up check; pins of worktree
// threads keep their names across a reload; the repositories page removes a repository after asking, and
// leaves its folder on disk.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent, waitUntilLive } from "./support/backend";
import { realCodexBinary, textReply, type FakeModelServer } from "./support/codex";
import { makeGitRepo, type GitRepo } from "./support/gitRepo";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

describe.skipIf(!runnable)("home page against the real backend", () => {
  let bench: RealWorkbench;
  let repo: GitRepo;
  let model: FakeModelServer;
  let page: Page;

  const sql = (query: string) =>
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(bench.home.dataDir, "korvanth.db"), query], { encoding: "utf8" }).trim();
  const sidebar = () => page.getByRole("complementary", { name: "Sidebar" });
  const transcript = () => page.evaluate(() => document.querySelector("[data-testid=transcript]")?.textContent ?? "");
  const gitBranches = () => repo.git("branch", "--format=%(refname:short)").split("\n").filter(Boolean);
  const userTexts = () =>
    model.requests.flatMap((request) => {
      const input = (request as { input?: Array<{ role?: string; content?: Array<{ text?: string }> }> }).input ?? [];
      return input.filter((entry) => entry.role === "user").flatMap((entry) => (entry.content ?? []).map((part) => part.text ?? ""));
    });

  beforeAll(async () => {
    bench = await startRealWorkbench();
    ({ repo, model, page } = bench);
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("a message sent from the home page makes a task, a worktree on a branch named after it, and reaches the model", async () => {
    await sidebar().getByRole("button", { name: "New task" }).click();
    await page.getByRole("region", { name: "New task" }).waitFor();
    await expect.poll(() => page.getByRole("region", { name: "New task" }).getByRole("button", { name: "Repository" }).textContent()).toContain("alpha");
    await screenshot(page, "home.png");
    model.addReply(textReply("Working on the login button"));
    const box = page.getByRole("textbox", { name: "Message", exact: true });
    await box.fill("Fix the login button colour");
    await box.press("Enter");
    // The branch is a slug of the message (no account service here), made by git in a new worktree.
    await expect.poll(gitBranches, { timeout: 30_000 }).toContain("fix-the-login-button-colour");
    await expect.poll(transcript, { timeout: 30_000 }).toContain("Working on the login button");
    expect(userTexts().some((text) => text.includes("Fix the login button colour"))).toBe(true);
    const worktrees = repo.git("worktree", "list", "--porcelain");
    expect(worktrees).toContain("branch refs/heads/fix-the-login-button-colour");
    // The task row is linked to the worktree and its thread, and not failed.
    expect(sql("SELECT title FROM tasks")).toBe("Fix the login button colour");
    expect(sql("SELECT status FROM tasks")).not.toBe("failed");
    const linked = sql("SELECT workspace_id || '|' || session_id FROM task_repos");
    const workspaces = JSON.parse(readFileSync(join(bench.home.dataDir, "workspaces.json"), "utf8"));
    const worktree = Object.values(workspaces).find((entry: any) => entry?.worktree?.branch === "fix-the-login-button-colour") as any;
    expect(worktree).toBeTruthy();
    expect(linked.split("|")[0]).toBe(worktree.id);
    expect(linked.split("|")[1]).not.toBe("");
    // The sidebar shows the worktree under the task's title, and the thread carries the steps.
    await expect.poll(() => sidebar().getByTestId("worktree-row").filter({ hasText: "Fix the login button colour" }).count()).toBe(1);
    expect(await transcript()).toMatch(/created a branch\W+fix-the-login-button-colour/);

    // The same message again gets a branch of its own.
    await sidebar().getByRole("button", { name: "New task" }).click();
    model.addReply(textReply("Second go"));
    await box.fill("Fix the login button colour");
    await box.press("Enter");
    await expect.poll(gitBranches, { timeout: 30_000 }).toContain("fix-the-login-button-colour-2");
    await expect.poll(transcript, { timeout: 30_000 }).toContain("Second go");
  });

  it("a new task from the home page runs three turns in local mode with no red supervisor text", async () => {
    const turns = [
      ["Write the changelog entry", "Turn one done"],
      ["Now add the date", "Turn two done"],
      ["And a link to the issue", "Turn three done"],
    ];
    await sidebar().getByRole("button", { name: "New task" }).click();
    await page.getByRole("region", { name: "New task" }).waitFor();
    const box = page.getByRole("textbox", { name: "Message", exact: true });
    for (const [text, reply] of turns) {
      model.addReply(textReply(reply));
      await box.fill(text);
      await box.press("Enter");
      await expect.poll(transcript, { timeout: 30_000 }).toContain(reply);
      await expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 30_000 }).toBe(0);
    }
    // Each turn reached the model with the message sent for it as its newest user text.
    const newestUserText = (request: unknown) => {
      const input = (request as { input?: Array<{ role?: string; content?: Array<{ text?: string }> }> }).input ?? [];
      return input.filter((entry) => entry.role === "user").flatMap((entry) => (entry.content ?? []).map((part) => part.text ?? "")).at(-1) ?? "";
    };
    const newest = model.requests.slice(-3).map(newestUserText);
    turns.forEach(([sent], index) => expect(newest[index]).toContain(sent));
    // Nothing in the thread failed: no step in its error state, no error row, no word of a follow-up check.
    const thread = page.getByTestId("transcript");
    expect(await thread.locator('[data-state="error"], [role="alert"], .text-red-300, .text-red-400').count()).toBe(0);
    expect(await transcript()).not.toMatch(/check failed|failed to check for follow-up|cloud services are off/i);
    expect(await page.locator('[data-sonner-toast][data-type="error"]').count()).toBe(0);
  });

  it("a reload keeps the pins and names of two worktrees' threads that are not opened again", async () => {
    const box = page.getByRole("textbox", { name: "Message", exact: true });
    for (const [text, reply] of [
      ["Pin the first task", "First pinned reply"],
      ["Pin the second task", "Second pinned reply"],
    ]) {
      await sidebar().getByRole("button", { name: "New task" }).click();
      model.addReply(textReply(reply));
      await box.fill(text);
      await box.press("Enter");
      await expect.poll(transcript, { timeout: 30_000 }).toContain(reply);
      await expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 30_000 }).toBe(0);
      const worktreeRow = sidebar().getByTestId("worktree-row").filter({ hasText: text });
      await worktreeRow.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Pin thread" }).click();
    }
    const pinned = page.getByRole("region", { name: "Pinned" });
    // A pin row reads its mark, the thread's name and an age; the name is what must survive.
    const pinNames = async () => (await pinned.getByRole("button").allTextContents()).map((text) => text.replace(/📌/u, "").replace(/(just now|\d+(m|h|d|w|mo|y))$/, "").trim());
    await expect.poll(async () => (await pinNames()).length).toBe(2);
    const before = await pinNames();
    expect(before.every((name) => name.length > 0)).toBe(true);
    // Leave both worktrees, so that neither is the open one after the reload.
    await sidebar().getByRole("button", { name: "New task" }).click();
    await page.getByRole("region", { name: "New task" }).waitFor();
    await page.reload();
    await waitUntilLive(page);
    await page.getByRole("region", { name: "New task" }).waitFor();
    await expect.poll(pinNames, { timeout: 15_000 }).toEqual(before);
  });

  it("the repositories page lists the repositories and removes one after asking; its folder stays", async () => {
    const other = makeGitRepo(bench.home.root, "beta");
    await bench.invoke("add_workspace", { path: other.path, codex_bin: null, githubId: "", projectId: null });
    await page.reload();
    await sidebar().getByRole("button", { name: "Repository" }).click();
    const list = page.getByRole("list", { name: "Repositories" });
    await expect.poll(() => list.getByRole("listitem").count()).toBe(2);
    expect(await page.getByText("2 repositories").count()).toBe(1);
    const card = list.getByRole("region", { name: "beta" });
    await card.getByRole("button", { name: /beta/ }).click();
    await card.getByText("Loading branch setup settings…").waitFor({ state: "detached" });
    await screenshot(page, "repositories.png");

    // Declined: nothing changes.
    await card.getByRole("button", { name: "Remove", exact: true }).click();
    const dialog = page.getByRole("alertdialog");
    await expect.poll(() => dialog.textContent()).toContain(`Its folder ${other.path} stays on disk`);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await list.getByRole("listitem").count()).toBe(2);

    await card.getByRole("button", { name: "Remove", exact: true }).click();
    await dialog.getByRole("button", { name: "Remove", exact: true }).click();
    await expect.poll(() => list.getByRole("listitem").count()).toBe(1);
    expect(await page.getByText("1 repository").count()).toBe(1);
    const stored = readFileSync(join(bench.home.dataDir, "workspaces.json"), "utf8");
    expect(stored).not.toContain(other.path);
    expect(stored).toContain(repo.path);
    expect(existsSync(join(other.path, "README.md"))).toBe(true);
  });
});
