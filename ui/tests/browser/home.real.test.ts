// The home page as a user works it, against the real `korvanth --headless`, a real git repository and
// the real Codex CLI with the loopback model server: a message sent from the home composer becomes a
// task with its own worktree on a branch named after the message, and the first message reaches the
// model; the repositories page removes a repository after asking, and leaves its folder on disk.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent } from "./support/backend";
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
