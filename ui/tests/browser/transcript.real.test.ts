// The transcript as a user sees it: the real `korvanth --headless`, the real Codex CLI against the
// loopback model server, a real git repository. A streamed turn with a reasoning summary, a command
// and a file change renders every item with its label; message text is Markdown whose hostile HTML
// and links stay inert.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent, type BackendHome } from "./support/backend";
import { commandCall, realCodexBinary, reasoningThenCall, textReply, type FakeModelServer } from "./support/codex";
import type { GitRepo } from "./support/gitRepo";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

const PATCH = [
  "apply_patch <<'EOF'",
  "*** Begin Patch",
  "*** Update File: README.md",
  "@@",
  " # alpha",
  "+",
  "+Greets people from the command line.",
  "*** Add File: hello.sh",
  "+#!/bin/sh",
  '+echo "hello, $1"',
  "*** End Patch",
  "EOF",
].join("\n");

// A command of two lines with quotes in it, as an agent writes one.
const LIST = `ls -la &&\n  printf '%s\\n' "it's listed"`;

// Text that would run script if any of it became live HTML.
const HOSTILE = [
  '<img src=x onerror="window.__pwned = (window.__pwned || 0) + 1">',
  "<script>window.__pwned = (window.__pwned || 0) + 1</script>",
  "[a trap](javascript:window.__pwned=1)",
  '<iframe src="javascript:window.__pwned=1"></iframe>',
  '<a href="javascript:window.__pwned=1" onclick="window.__pwned=1">raw trap</a>',
  '<div style="position:fixed;inset:0;background:red">covered</div>',
].join("\n\n");

describe.skipIf(!runnable)("the transcript against the real backend and Codex CLI", () => {
  let bench: RealWorkbench;
  let home: BackendHome;
  let repo: GitRepo;
  let model: FakeModelServer;
  let page: Page;
  let lines: string[];

  const transcript = () => page.getByTestId("transcript");
  const send = (text: string) => bench.send(text);
  const allowNext = async () => {
    const card = page.getByTestId("approval-card");
    await card.first().waitFor({ timeout: 30_000 });
    await card.first().getByRole("button", { name: /^Allow/ }).click();
  };

  beforeAll(async () => {
    bench = await startRealWorkbench({ width: 1280, height: 1000 });
    ({ home, repo, model, page, lines } = bench);
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("a streamed turn with reasoning, a command and a file change shows every item with its label", async () => {
    model.addReply(reasoningThenCall("**Planning the greeting**\n\nI will look at the README, then add a script.", "call_ls", LIST));
    model.addReply(commandCall("call_patch", PATCH));
    model.addReply(
      textReply(
        "Added `hello.sh` and a line about it in README.md.\n\n| file | change |\n| --- | --- |\n| hello.sh | added |\n| README.md | updated |\n\n```sh\nsh hello.sh world\n```",
      ),
    );
    await send("Add a **greeting** script and mention it in README.md");
    // The command card shows the script as the shell runs it (in the CLI's shell wrapper): its line break kept,
    // not escaped onto one line.
    const commandCard = page.getByTestId("approval-card").first();
    await commandCard.waitFor({ timeout: 30_000 });
    const detail = (await commandCard.getByTestId("approval-detail").textContent()) ?? "";
    expect(detail).toContain("ls -la &&\n  printf '%s");
    expect(detail).toContain("it's listed");
    await screenshot(page, "approval-command.png");
    await allowNext();
    // The patch asks as a file change: its files with their line counts, the shell's heredoc not shown as one
    // escaped line; the transcript does not call it edited before it is allowed.
    const card = page.getByTestId("approval-card").first();
    await card.getByTestId("approval-files").waitFor({ timeout: 30_000 });
    const files = await card.getByTestId("approval-files").textContent();
    // README.md gains an empty line and a sentence, as `git diff --numstat` counts them after the change.
    expect(files).toMatch(/README\.md\s*\+2\s*−0/);
    expect(files).toMatch(/hello\.sh\s*\+2\s*−0/);
    expect(await card.textContent()).not.toContain("\\n");
    expect(await transcript().textContent()).not.toContain("Edited");
    await screenshot(page, "approval-file-change.png");
    await allowNext();
    const answer = transcript().locator('[data-role="assistant"]');
    await answer.waitFor({ timeout: 60_000 });
    await expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 30_000 }).toBe(0);

    // One group holds the reasoning and both tools; opened it shows each row with its label.
    const group = transcript().locator("[data-tool-group]");
    expect(await group.count()).toBe(1);
    const header = group.getByRole("button").first();
    expect(await header.textContent()).toContain("2 tool calls, 1 thinking");
    await header.click();
    await expect.poll(() => group.textContent()).toContain("Thinking");
    const text = (await group.textContent()) ?? "";
    expect(text).toContain("Planning the greeting");
    expect(text).toContain("ls -la");
    expect(text).toContain("Edited");
    // The row names the first file and how many more there are.
    expect(text).toContain("README.md +1");
    // The reasoning opens on the rest of its summary.
    await group.getByRole("button", { name: /Thinking/ }).click();
    await expect.poll(() => group.textContent()).toContain("I will look at the README, then add a script.");
    // The file change opens on its diffs, coloured by language.
    await group.getByRole("button", { name: /Edited/ }).click();
    await expect.poll(() => group.locator("[data-diff]").count()).toBeGreaterThan(0);
    expect(await group.locator('[data-line="add"]').count()).toBeGreaterThan(0);
    // The command opens on its working directory and output.
    await group.getByRole("button", { name: /ls -la/ }).click();
    await expect.poll(() => group.textContent()).toContain(`cwd: ${repo.path}`);
    expect(await group.textContent()).toContain("README.md");

    // The answer is Markdown: a table, a code block with its copy button, inline code as a file link.
    expect(await answer.locator("table").count()).toBe(1);
    expect(await answer.locator("pre code").textContent()).toBe("sh hello.sh world");
    expect(await answer.getByRole("button", { name: "Copy code" }).count()).toBe(1);
    expect(await answer.locator('[data-file-link="hello.sh"]').count()).toBe(0); // a bare name is no path
    expect(await answer.locator('[data-file-link="README.md"]').count()).toBe(0);
    // The user's message keeps its Markdown.
    expect(await transcript().locator('[data-role="user"] strong').textContent()).toBe("greeting");
    // The status line shows the finished turn's figures once they are stored, or nothing.
    await page.mouse.move(0, 0);
    await screenshot(page, "transcript.png");
  });

  it("file links in a browser tab open the file in the page's file viewer", async () => {
    mkdirSync(join(repo.path, "src"), { recursive: true });
    writeFileSync(join(repo.path, "src/app.ts"), "export const greeting = 'hello';\n");
    model.addReply(textReply("See src/app.ts:12 and @README.md for details."));
    await send("where is it?");
    const answer = transcript().locator('[data-role="assistant"]').last();
    await expect.poll(() => answer.textContent(), { timeout: 30_000 }).toContain("for details");
    const link = answer.locator('[data-file-link="src/app.ts"]');
    expect(await link.textContent()).toBe("src/app.ts");
    expect(await answer.locator('[data-file-link="README.md"]').textContent()).toBe("@README.md");
    // A browser tab has no desktop application to hand the file to: the page's own viewer shows it.
    const opened = home.openedUrls().length;
    await link.click();
    const viewer = page.getByRole("region", { name: "File viewer" });
    await expect.poll(() => viewer.getByTestId("file-lines").textContent()).toContain("export const greeting");
    expect(home.openedUrls().length).toBe(opened);
  });

  it("hostile HTML and links in comments and answers render inertly", async () => {
    model.addReply(textReply(`Echoing the comment:\n\n${HOSTILE}`));
    await send(`Please address these code review comments on the current changes:\n\n### \`README.md\` (Line 1)\n<b>bold ok</b>\n\n${HOSTILE}`);
    const answer = transcript().locator('[data-role="assistant"]').last();
    await expect.poll(() => answer.textContent(), { timeout: 30_000 }).toContain("Echoing the comment");
    const user = transcript().locator('[data-role="user"]').last();
    await user.getByRole("button", { name: "Show more" }).click();
    // Raw HTML is allowed in the review message, through the sanitizer.
    expect(await user.locator("b").textContent()).toBe("bold ok");
    for (const scope of [user, answer]) {
      expect(await scope.locator("script, iframe, [onerror], [onclick], [style*='fixed']").count()).toBe(0);
      for (const link of await scope.locator("a").all()) expect((await link.getAttribute("href")) ?? "").not.toMatch(/^javascript:/i);
      for (const trap of await scope.getByText(/trap/).all()) await trap.click();
    }
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(lines.filter((line) => line.startsWith("pageerror"))).toEqual([]);
  });
});
