// The review half of the main loop as a user clicks through it: the real `korvanth --headless`, the
// real Codex CLI against the loopback model server, a repository with a bare origin. An agent's turn
// changes two files; the git panel lists them with git's own figures without a reload; a file is
// staged, committed, another discarded after a confirmation, and the commit pushed, the panel agreeing
// with `git status` after each step; a line comment on the diff reaches the model with the next
// message; an open review reads the diffs again only when git reports a change; the file viewer shows
// the backend's texts; the scratchpad writes its note to disk.
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hasBackend } from "./support/backend";
import { commandCall, realCodexBinary, textReply } from "./support/codex";
import { highlighted } from "./support/diffView";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = hasBackend && realCodexBinary() !== null;
if (!runnable) console.warn("Skipping the real git panel suite: the backend or the Codex CLI is missing.");

const PATCH = [
  "apply_patch <<'EOF'",
  "*** Begin Patch",
  "*** Update File: README.md",
  "@@",
  " # alpha",
  "+",
  "+Greets people from the command line.",
  "*** Update File: src/app.ts",
  "@@",
  "-export const greeting = 'hello';",
  "+export const greeting = (name: string) => `hello, ${name}`;",
  "+export const farewell = 'bye';",
  "*** End Patch",
  "EOF",
].join("\n");

// Staged and unstaged paths as `git status --porcelain=v2` reports them.
function porcelain(output: string): { staged: string[]; unstaged: string[] } {
  const staged: string[] = [];
  const unstaged: string[] = [];
  for (const line of output.split("\n").filter(Boolean)) {
    if (line.startsWith("? ")) unstaged.push(line.slice(2));
    else if (line.startsWith("1 ") || line.startsWith("2 ")) {
      const fields = line.split(" ");
      const path = line.startsWith("1 ") ? fields.slice(8).join(" ") : fields.slice(9).join(" ").split("\t")[0];
      if (fields[1][0] !== ".") staged.push(path);
      if (fields[1][1] !== ".") unstaged.push(path);
    }
  }
  return { staged: staged.sort(), unstaged: unstaged.sort() };
}

describe.skipIf(!runnable)("the git panel, review and files against the real backend", () => {
  let bench: RealWorkbench;
  let page: Page;

  const panel = () => page.getByTestId("git-panel");
  const rows = (section: string) => panel().locator(`[data-section="${section}"]`);
  const panelState = async () => ({
    staged: (await rows("staged").evaluateAll((nodes) => nodes.map((node) => node.getAttribute("data-path")!))).sort(),
    unstaged: (await rows("unstaged").evaluateAll((nodes) => nodes.map((node) => node.getAttribute("data-path")!))).sort(),
  });
  const gitState = () => porcelain(bench.repo.git("status", "--porcelain=v2", "-uall"));
  const showTab = (name: string) => page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name }).click();
  const allowNext = async () => {
    const card = page.getByTestId("approval-card");
    await card.first().waitFor({ timeout: 30_000 });
    await card.first().getByRole("button", { name: /^Allow/ }).click();
  };

  beforeAll(async () => {
    bench = await startRealWorkbench({ width: 1400, height: 900 }, {}, { "README.md": "# alpha\n", "src/app.ts": "export const greeting = 'hello';\n" });
    page = bench.page;
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("after a turn that changes two files the panel lists them with git's figures, without a reload", async () => {
    await showTab("Changes");
    await expect.poll(() => panel().textContent()).toContain("No changes detected");
    bench.model.addReply(commandCall("call_patch", PATCH));
    bench.model.addReply(textReply("Updated README.md and src/app.ts."));
    await bench.send("Make the greeting take a name");
    await allowNext();
    await expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 60_000 }).toBe(0);
    const numstat = bench.repo
      .git("diff", "--numstat")
      .trim()
      .split("\n")
      .map((line) => line.split("\t"));
    expect(numstat.map((fields) => fields[2]).sort()).toEqual(["README.md", "src/app.ts"]);
    for (const [additions, deletions, path] of numstat) {
      const row = panel().locator(`[data-section="unstaged"][data-path="${path}"]`);
      await expect.poll(() => row.textContent(), { timeout: 15_000 }).toContain(`+${additions}/\u2212${deletions}`);
    }
    const listed = await panel().locator("[data-section][data-path]").evaluateAll((nodes) => nodes.map((node) => `${node.getAttribute("data-section")} ${node.getAttribute("data-path")}`));
    expect(await panel().getByTestId("git-file-count").textContent(), `the panel lists: ${listed.join(", ")}`).toBe("2 files");
  });

  it("a line comment on the diff reaches the model with the next message", async () => {
    await panel().locator('[data-section="unstaged"][data-path="README.md"]').click();
    const review = page.getByRole("region", { name: "Review" });
    const block = review.locator('[data-diff-path="README.md"]');
    // The added line "Greets people…" is line 3 of the new file.
    const line = block.locator('[data-line-type="change-addition"][data-column-number="3"]').first();
    await line.waitFor({ timeout: 20_000 });
    await highlighted(block);
    await line.hover();
    await block.locator("[data-utility-button]").first().click();
    const draft = page.getByTestId("comment-draft");
    // The box takes the focus as it opens: the comment is typed without a click.
    const box = draft.getByRole("textbox", { name: "Comment" });
    await expect.poll(() => box.evaluate((field) => field === document.activeElement)).toBe(true);
    await page.keyboard.type("Say **who** it greets.");
    expect(await box.inputValue()).toBe("Say **who** it greets.");
    await draft.getByRole("button", { name: "Comment" }).click();
    await expect.poll(() => page.getByTestId("line-comment").count()).toBe(1);
    await expect.poll(() => page.getByTestId("comment-chip").textContent()).toContain("README.mdL3Say who it greets.");
    await page.mouse.move(0, 0);
    await screenshot(page, "review-comment.png");

    const before = bench.model.requests.length;
    bench.model.addReply(textReply("I will name the person."));
    await bench.send("Please handle the comment");
    await expect.poll(() => bench.model.requests.length, { timeout: 30_000 }).toBeGreaterThan(before);
    const sent = JSON.stringify(bench.model.requests[bench.model.requests.length - 1]);
    expect(sent).toContain("### `README.md` (Line 3)");
    expect(sent).toContain("Say **who** it greets.");
    expect(sent).toContain("Please handle the comment");
    // The comments went with the message: no chip is left, and the transcript folds the message.
    await expect.poll(() => page.getByTestId("comment-chip").count()).toBe(0);
    await expect.poll(() => page.locator('[data-role="user"]').last().getByRole("button", { name: "Show more" }).count()).toBe(1);
    await expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 60_000 }).toBe(0);
    await review.getByRole("button", { name: "Close review" }).click();
  });

  it("an open review reads no diff while git reports nothing new, and an edit to a file still shows", async () => {
    const asked: string[] = [];
    const onRequest = (request: { url(): string }) => {
      const command = /\/invoke\/(get_git_status|get_git_diffs)$/.exec(request.url());
      if (command) asked.push(command[1]);
    };
    page.on("request", onRequest);
    try {
      const count = (command: string) => asked.filter((name) => name === command).length;
      await panel().locator('[data-section="unstaged"][data-path="src/app.ts"]').click();
      const block = page.getByRole("region", { name: "Review" }).locator('[data-diff-path="src/app.ts"]');
      await highlighted(block);
      await expect.poll(() => count("get_git_diffs")).toBeGreaterThan(0);
      const reads = count("get_git_diffs");
      const polls = count("get_git_status");
      // The open review asks for the status every 1.5 s.
      await expect.poll(() => count("get_git_status"), { timeout: 15_000 }).toBeGreaterThanOrEqual(polls + 3);
      expect(count("get_git_diffs")).toBe(reads);

      writeFileSync(join(bench.repo.path, "src/app.ts"), `${readFileSync(join(bench.repo.path, "src/app.ts"), "utf8")}export const edited = 'by hand';\n`);
      const shows = async () => (await block.locator("[data-line]").allTextContents()).some((text) => text.includes("edited = 'by hand'"));
      await expect.poll(shows, { timeout: 15_000 }).toBe(true);
      expect(count("get_git_diffs")).toBe(reads + 1);
      await page.getByRole("region", { name: "Review" }).getByRole("button", { name: "Close review" }).click();
    } finally {
      page.off("request", onRequest);
    }
  });

  it("stage one file, commit it with a message, discard the other after a confirmation, push", async () => {
    // Stage README.md from its context menu.
    await panel().locator('[data-section="unstaged"][data-path="README.md"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Stage file" }).click();
    await expect.poll(panelState).toEqual({ staged: ["README.md"], unstaged: ["src/app.ts"] });
    expect(gitState()).toEqual({ staged: ["README.md"], unstaged: ["src/app.ts"] });
    await screenshot(page, "git-panel.png");

    // Commit only what is staged, with the user's message.
    await panel().getByRole("textbox", { name: "Commit message" }).fill("Describe the greeting");
    await panel().getByRole("button", { name: "Commit action" }).click();
    await page.getByRole("menuitemradio", { name: "Commit", exact: true }).click();
    await panel().getByRole("button", { name: "Commit", exact: true }).click();
    await expect.poll(() => bench.repo.git("log", "-1", "--format=%s").trim()).toBe("Describe the greeting");
    await expect.poll(panelState).toEqual({ staged: [], unstaged: ["src/app.ts"] });
    expect(gitState()).toEqual({ staged: [], unstaged: ["src/app.ts"] });
    await expect.poll(() => panel().locator('[data-section="committed"][data-path="README.md"]').count()).toBe(1);

    // Discarding asks first and names the file; cancelling keeps it.
    const discard = async () => {
      await panel().locator('[data-section="unstaged"][data-path="src/app.ts"]').click({ button: "right" });
      await page.getByRole("menuitem", { name: "Discard change" }).click();
      const dialog = page.getByRole("alertdialog");
      await expect.poll(() => dialog.textContent()).toContain("src/app.ts");
      return dialog;
    };
    await (await discard()).getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(300);
    expect(readFileSync(join(bench.repo.path, "src/app.ts"), "utf8")).toContain("farewell");
    await (await discard()).getByRole("button", { name: "Discard" }).click();
    await expect.poll(panelState).toEqual({ staged: [], unstaged: [] });
    expect(gitState()).toEqual({ staged: [], unstaged: [] });
    expect(readFileSync(join(bench.repo.path, "src/app.ts"), "utf8")).toBe("export const greeting = 'hello';\n");

    // With nothing left to commit, the button pushes the commit ahead of the upstream.
    const push = panel().getByRole("button", { name: "Push", exact: true });
    await push.click();
    await expect.poll(() => bench.repo.git("--git-dir", bench.repo.origin, "log", "-1", "--format=%s", "main").trim(), { timeout: 30_000 }).toBe("Describe the greeting");
    await expect.poll(() => panel().locator('[data-section="committed"]').count()).toBe(0);
    expect(gitState()).toEqual({ staged: [], unstaged: [] });
  });

  it("the file viewer shows a file's lines, and the backend's texts for a binary, a too large and a missing file", async () => {
    writeFileSync(join(bench.repo.path, "logo.bin"), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0x01, 0x02]));
    writeFileSync(join(bench.repo.path, "big.txt"), "x".repeat(2 * 1024 * 1024 + 10));
    writeFileSync(join(bench.repo.path, "gone.txt"), "deleted after the list was loaded\n");
    await showTab("Files");
    const tree = page.getByRole("tree", { name: "Files" });
    const viewer = page.getByRole("region", { name: "File viewer" });
    const open = async (path: string) => {
      await page.getByRole("textbox", { name: "Filter files" }).fill("");
      await tree.locator(`[data-path="${path}"]`).click({ timeout: 15_000 });
    };
    await tree.locator('[data-path="src/"]').click();
    await open("src/app.ts");
    await expect.poll(() => viewer.getByTestId("file-lines").textContent()).toContain("export const greeting");
    // Coloured once the grammar has loaded.
    await expect.poll(() => viewer.locator(".token").count()).toBeGreaterThan(0);
    const colours = await viewer.getByTestId("file-lines").evaluate((element) => {
      const keyword = element.querySelector(".token.keyword")!;
      return [getComputedStyle(keyword).color, getComputedStyle(element).color];
    });
    expect(colours[0]).not.toBe(colours[1]);
    await screenshot(page, "file-viewer.png");
    for (const [path, text] of [
      ["logo.bin", "Binary file cannot be displayed"],
      ["big.txt", "File is too large (max 2 MB)"],
      ["gone.txt", "File not found"],
    ]) {
      // A file removed after the list was loaded: the row shows right after a load, and the next one
      // is five seconds away.
      if (path === "gone.txt") {
        await tree.locator('[data-path="gone.txt"]').waitFor({ timeout: 15_000 });
        rmSync(join(bench.repo.path, "gone.txt"));
      }
      await open(path);
      await expect.poll(() => viewer.textContent()).toContain(text);
    }
    // The filter finds a file inside a closed folder.
    await viewer.getByRole("button", { name: "Close file" }).click();
    await tree.locator('[data-path="src/"]').click();
    await page.getByRole("textbox", { name: "Filter files" }).fill("app.t");
    await page.getByRole("textbox", { name: "Filter files" }).press("Enter");
    await expect.poll(() => viewer.textContent()).toContain("src/app.ts");
  });

  it("typing in the scratchpad writes the note after the pause, and a reload shows it", async () => {
    const settings = await bench.invoke("get_app_settings");
    await bench.invoke("update_app_settings", { settings: { ...settings, scratchpadEnabled: true } });
    await showTab("Scratchpad");
    const note = page.getByRole("textbox", { name: "Scratchpad" });
    await note.waitFor({ timeout: 15_000 });
    const { path } = await bench.invoke("scratchpad_resolve_branch", { workspaceId: (await bench.invoke("list_workspaces"))[0].id });
    await note.pressSequentially("# Notes\n- ask about names", { delay: 20 });
    await expect.poll(() => {
      try {
        return readFileSync(path, "utf8");
      } catch {
        return null;
      }
    }, { timeout: 5_000 }).toBe("# Notes\n- ask about names");
    await screenshot(page, "scratchpad.png");
    await page.reload();
    await bench.openRepo();
    await showTab("Scratchpad");
    await expect.poll(() => page.getByRole("textbox", { name: "Scratchpad" }).inputValue()).toBe("# Notes\n- ask about names");
  });
});
