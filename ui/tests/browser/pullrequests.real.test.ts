// Raising a pull request as a user does it, on the real `korvanth --headless` with no account service: a
// worktree of a repository whose GitHub remote is a bare origin on disk, a `gh` on PATH that records its
// calls and answers like GitHub, and the page's dialog where the user writes the title and description.
// Tracked changes are committed, untracked files are left for the user, the branch reaches the origin,
// `gh pr create` gets the user's texts, the sidebar marks the branch and the card tells the pull request.
// A failed creation after a good push says so, and the retry runs `gh pr create` alone.
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent } from "./support/backend";
import { realCodexBinary, textReply } from "./support/codex";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

const REMOTE = "https://github.com/octo/alpha.git";

// GitHub as far as the flow needs it. Each call is a record of NUL-ended arguments, ended by \x1e, in "gh-calls".
// `pr create` fails with the text in "gh-create-fails" while that file exists, else numbers the branch's pull
// request from 7 up; `pr view` finds a created one by branch or number, with the title `pr create` got.
const FAKE_GH = `#!/bin/sh
root="$KORVANTH_TEST_ROOT"
{ for a in "$@"; do printf '%s\\0' "$a"; done; printf '\\036'; } >> "$root/gh-calls"
mkdir -p "$root/gh-prs"
# The value after "--head" and the last argument.
head=""; prev=""; last=""; title=""
for a in "$@"; do
  [ "$prev" = "--head" ] && head="$a"
  [ "$prev" = "--title" ] && title="$a"
  prev="$a"; last="$a"
done
case "$1 $2" in
  "--version "*) echo "gh version 2.46.0 (2024-03-01)"; exit 0 ;;
  "pr create")
    if [ -f "$root/gh-create-fails" ]; then cat "$root/gh-create-fails" >&2; exit 1; fi
    number=$(( $(ls "$root/gh-prs" | wc -l) + 7 ))
    printf '%s\\n%s\\n' "$number" "$title" > "$root/gh-prs/$head"
    echo "https://github.com/octo/alpha/pull/$number"; exit 0 ;;
  "pr view")
    # By branch (the last argument) or by number (the third).
    for f in "$root"/gh-prs/*; do
      [ -f "$f" ] || continue
      number=$(sed -n 1p "$f")
      if [ "$(basename "$f")" = "$last" ] || [ "$number" = "$3" ]; then
        printf '{"number":%s,"state":"OPEN","title":"%s","url":"https://github.com/octo/alpha/pull/%s"}\\n' "$number" "$(sed -n 2p "$f")" "$number"; exit 0
      fi
    done
    echo "no pull requests found for branch \\"$last\\"" >&2; exit 1 ;;
  "pr diff")
    printf 'diff --git a/README.md b/README.md\\n--- a/README.md\\n+++ b/README.md\\n@@ -1 +1,2 @@\\n # alpha\\n+login\\n'; exit 0 ;;
  *) echo "You are not logged into any GitHub hosts. To log in, run: gh auth login" >&2; exit 1 ;;
esac
`;

describe.skipIf(!runnable)("branch pull requests against the real backend", () => {
  let bench: RealWorkbench;
  let page: Page;
  const sidebar = () => page.getByRole("complementary", { name: "Sidebar" });
  const ghCalls = () =>
    existsSync(join(bench.home.root, "gh-calls"))
      ? readFileSync(join(bench.home.root, "gh-calls"), "utf8").split("\x1e").filter(Boolean).map((record) => record.split("\0").slice(0, -1))
      : [];
  const createCalls = () => ghCalls().filter((args) => args[0] === "pr" && args[1] === "create");
  const originBranches = () => bench.repo.git("ls-remote", "--heads", bench.repo.origin);

  // A worktree of "alpha" on `branch` with a tracked change and an untracked file, open in the page.
  async function openWorktree(branch: string) {
    const parent = ((await bench.invoke("list_workspaces", { projectId: null })) as any[]).find((entry) => entry.kind === "main");
    const worktree = await bench.invoke("add_worktree", { parentId: parent.id, branch });
    writeFileSync(join(worktree.path, "README.md"), "# alpha\nlogin\n");
    writeFileSync(join(worktree.path, "scratch.txt"), "my notes\n");
    await page.reload();
    await sidebar().getByTestId("worktree-row").filter({ hasText: branch }).click();
    await page.getByTestId("git-panel").getByRole("button", { name: "scratch.txt" }).waitFor({ timeout: 30_000 });
    return worktree;
  }

  beforeAll(async () => {
    bench = await startRealWorkbench();
    page = bench.page;
    writeFileSync(join(bench.home.bin, "gh"), FAKE_GH);
    chmodSync(join(bench.home.bin, "gh"), 0o755);
    // The remote reads as GitHub; git itself pushes to the bare origin.
    bench.repo.git("remote", "set-url", "origin", REMOTE);
    bench.repo.git("config", `url.${bench.repo.origin}.insteadOf`, REMOTE);
    // As in a clone, the origin's default branch is known.
    bench.repo.git("remote", "set-head", "origin", "main");
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("commits the tracked change only, pushes, and opens the pull request with the user's texts", async () => {
    // Local mode: no generated text is asked of the account service.
    const generated: string[] = [];
    page.on("request", (request) => {
      if (/\/invoke\/generate_/.test(request.url())) generated.push(request.url());
    });
    const worktree = await openWorktree("feature-login");
    await page.getByTestId("git-panel").getByRole("button", { name: "Create pull request" }).click();
    const dialog = page.getByRole("dialog", { name: "Create pull request" });
    await dialog.getByRole("checkbox", { name: "scratch.txt" }).waitFor();
    await expect.poll(() => dialog.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Feature login");
    expect(await dialog.getByRole("checkbox", { name: "scratch.txt" }).isChecked()).toBe(false);
    await dialog.getByRole("textbox", { name: "Title" }).fill("Add the login page");
    await dialog.getByRole("textbox", { name: "Description" }).fill("Adds the page.\n\nTry it at /login.");
    await dialog.getByRole("textbox", { name: /Commit message/ }).fill("Add login line");
    await screenshot(page, "pull-request-dialog.png");
    await dialog.getByRole("button", { name: "Create pull request" }).click();
    await dialog.waitFor({ state: "detached", timeout: 60_000 });

    expect(createCalls()).toEqual([
      ["pr", "create", "--repo", "octo/alpha", "--head", "feature-login", "--title", "Add the login page", "--body", "Adds the page.\n\nTry it at /login.", "--base", "main"],
    ]);
    const git = (...args: string[]) => bench.repo.git("-C", worktree.path, ...args);
    expect(git("log", "-1", "--format=%s").trim()).toBe("Add login line");
    expect(git("show", "--name-only", "--format=", "HEAD").trim()).toBe("README.md");
    expect(git("status", "--porcelain").trim()).toBe("?? scratch.txt");
    expect(originBranches()).toContain("refs/heads/feature-login");
    expect(generated).toEqual([]);

    const row = sidebar().getByTestId("worktree-row").filter({ hasText: "feature-login" });
    await row.getByLabel("Pull request open").waitFor({ timeout: 15_000 });
    await expect.poll(async () => (await bench.invoke("get_workspace_pull_request", { workspaceId: worktree.id, refresh: false })).prNumber).toBe(7);

    await page.getByTestId("git-panel").getByRole("button", { name: "#7" }).hover();
    const card = page.getByTestId("pull-request-card");
    await card.getByText("1 file, +1 −0").waitFor({ timeout: 15_000 });
    expect(await card.textContent()).toContain("Add the login page");
    expect(await card.textContent()).toContain("octo/alpha");
    expect(await card.getByLabel("State").textContent()).toBe("Open");
    await screenshot(page, "pull-request-card.png");
  });

  it("says a push went through when gh pr create failed, with gh's text and what to do, and retries the creation alone", async () => {
    writeFileSync(join(bench.home.root, "gh-create-fails"), "To get started with GitHub CLI, please run:  gh auth login\n");
    const worktree = await openWorktree("feature-signup");
    await page.getByTestId("git-panel").getByRole("button", { name: "Create pull request" }).click();
    const dialog = page.getByRole("dialog", { name: "Create pull request" });
    // No commits of its own yet: the title starts from the branch's name.
    await expect.poll(() => dialog.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Feature signup");
    await dialog.getByRole("textbox", { name: "Title" }).fill("Add sign-up");
    await dialog.getByRole("button", { name: "Create pull request" }).click();
    const alert = dialog.getByRole("alert");
    await alert.waitFor({ timeout: 60_000 });
    expect(await alert.textContent()).toContain("The branch was pushed, but the pull request was not created.");
    expect(await alert.textContent()).toContain("gh auth login");
    expect(await alert.textContent()).toContain("Sign in to GitHub");
    expect(originBranches()).toContain("refs/heads/feature-signup");
    const pushedHead = bench.repo.git("-C", worktree.path, "rev-parse", "HEAD").trim();

    rmSync(join(bench.home.root, "gh-create-fails"));
    await dialog.getByRole("button", { name: "Retry creating the pull request" }).click();
    await dialog.waitFor({ state: "detached", timeout: 60_000 });
    expect(createCalls().filter((args) => args.includes("feature-signup")).map((args) => args[7])).toEqual(["Add sign-up", "Add sign-up"]);
    // Nothing was committed or pushed again.
    expect(bench.repo.git("-C", worktree.path, "rev-parse", "HEAD").trim()).toBe(pushedHead);
    await sidebar().getByTestId("worktree-row").filter({ hasText: "feature-signup" }).getByLabel("Pull request open").waitFor({ timeout: 15_000 });
  });

  it("keeps a task's checks across a reload, and with no agent-loop service hands the user's text to the agent unchanged", async () => {
    const worktree = await openWorktree("feature-checks");
    const task = await bench.invoke("db_task_create", { title: "Login page", prompt: "Add a login page", environment: null, repoName: "alpha", handoff: true });
    const branchId = await bench.invoke("db_branch_ensure", {
      workspaceId: worktree.id,
      path: worktree.path,
      repoName: "alpha",
      branchName: "feature-checks",
      workspaceKind: "worktree",
      parentWorkspaceId: worktree.parentId,
    });
    await bench.invoke("db_task_attach_primary_branch", { taskId: task.id, workspaceId: worktree.id, sessionId: "", branchId });
    await page.reload();
    // The row reads the task's title once the title poll answers.
    await sidebar().getByTestId("worktree-row").filter({ hasText: "Login page" }).click();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Checks" }).click();
    const panel = page.getByTestId("checklist-panel");
    await expect.poll(() => panel.getByRole("switch", { name: "Handoff" }).getAttribute("aria-checked")).toBe("true");
    const field = panel.getByRole("textbox", { name: "Add a check" });
    for (const check of ["The login form rejects an empty password", "npm test passes"]) {
      await field.fill(check);
      await field.press("Enter");
    }
    await panel.getByRole("button", { name: "Mark as done" }).first().click();
    await panel.locator('[data-check-status="passed"]').waitFor();
    await screenshot(page, "checklist.png");

    await expect.poll(async () => JSON.stringify((await bench.invoke("db_task_get_supervisor_state", { taskId: task.id }))?.lastResponse ?? null)).toContain("npm test passes");
    await page.reload();
    // The row reads the task's title once the title poll answers.
    await sidebar().getByTestId("worktree-row").filter({ hasText: "Login page" }).click();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Checks" }).click();
    await panel.locator('[data-check-status="passed"]').getByText("The login form rejects an empty password").waitFor();
    await panel.getByText("npm test passes").waitFor();

    // Handoff on in local mode: the supervisor is not called (no failure shows), the agent gets the user's words.
    bench.model.addReply(textReply("On it."));
    await bench.send("Add the login page now");
    await expect.poll(() => page.getByTestId("transcript").textContent(), { timeout: 30_000 }).toContain("On it.");
    expect(await page.getByTestId("transcript").textContent()).not.toContain("follow-up check failed");
    expect(JSON.stringify(bench.model.requests.at(-1))).toContain("Add the login page now");
  });

  it("without origin/HEAD (a remote added by hand) finds main on the remote: a commit can be pushed and the pull request goes to main", async () => {
    bench.repo.git("remote", "set-head", "origin", "--delete");
    const worktree = await openWorktree("feature-nohead");
    const git = (...args: string[]) => bench.repo.git("-C", worktree.path, ...args);
    rmSync(join(worktree.path, "scratch.txt"));
    git("commit", "-qam", "Add the login line");
    const panel = page.getByTestId("git-panel");
    const push = panel.getByRole("button", { name: "Push", exact: true });
    await expect.poll(() => push.isEnabled(), { timeout: 30_000 }).toBe(true);
    await screenshot(page, "git-panel-push-without-origin-head.png");
    await push.click();
    await expect.poll(() => originBranches(), { timeout: 60_000 }).toContain("refs/heads/feature-nohead");
    await panel.getByRole("button", { name: "Create pull request" }).click();
    const dialog = page.getByRole("dialog", { name: "Create pull request" });
    await expect.poll(() => dialog.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Feature nohead");
    await dialog.getByRole("button", { name: "Create pull request" }).click();
    await dialog.waitFor({ state: "detached", timeout: 60_000 });
    const created = createCalls().find((args) => args.includes("feature-nohead"));
    expect(created?.slice(-2)).toEqual(["--base", "main"]);
  });
});
