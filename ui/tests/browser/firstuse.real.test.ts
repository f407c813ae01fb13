// The workbench as a first-time user meets it, on the real `korvanth --headless`, the real Codex CLI
// against the loopback model server and real git worktrees: archiving never deletes work silently, threads
// stay within reach, the composer shows its modes, a restart keeps the tab, the page files come compressed,
// and a machine without a display can still add a repository.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { freePort, hasBackend, keptForPage, makeBackendHome, startBackend, waitUntilLive } from "./support/backend";
import { launchChromium, watchConsole } from "./support/chromium";
import { realCodexBinary, textReply } from "./support/codex";
import { makeGitRepo } from "./support/gitRepo";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = hasBackend && realCodexBinary() !== null;
if (!runnable) console.warn("Skipping the first-use suite: the backend or the Codex CLI is missing.");

describe.skipIf(!runnable)("first use against the real backend", () => {
  let bench: RealWorkbench;
  let page: Page;
  const sidebar = () => page.getByRole("complementary", { name: "Sidebar" });
  const title = () => page.getByRole("banner").or(page.locator("header")).locator("h1").first().textContent();

  beforeAll(async () => {
    bench = await startRealWorkbench();
    page = bench.page;
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("serves the page's script brotli-compressed with a year of caching, and plain to a client without brotli", async () => {
    const html = await (await fetch(bench.backend.origin + "/")).text();
    const script = html.match(/src="(\/assets\/[^"]+\.js)"/)![1];
    const compressed = await fetch(bench.backend.origin + script, { headers: { "Accept-Encoding": "br" } });
    expect(compressed.headers.get("content-encoding")).toBe("br");
    expect(compressed.headers.get("cache-control")).toBe("public, max-age=31536000, immutable");
    const plain = await fetch(bench.backend.origin + script, { headers: { "Accept-Encoding": "identity" } });
    expect(plain.headers.get("content-encoding")).toBeNull();
    expect((await plain.text()).length).toBeGreaterThan(100_000);
    const revalidated = await fetch(bench.backend.origin + script, { headers: { "If-None-Match": compressed.headers.get("etag")! } });
    expect(revalidated.status).toBe(304);
  });

  it("keeps every thread within reach: tabs, New thread, the title and the session-tab shortcut", async () => {
    bench.model.addReply(textReply("First answer"));
    await bench.send("First question");
    const tabs = page.getByRole("tablist", { name: "Threads" }).getByRole("tab");
    await expect.poll(() => tabs.count(), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => page.getByTestId("transcript").textContent(), { timeout: 30_000 }).toContain("First answer");
    const firstName = (await tabs.first().textContent())!.trim();
    await expect.poll(title).toBe(firstName);

    await page.getByRole("button", { name: "New thread" }).click();
    await expect.poll(() => tabs.count(), { timeout: 30_000 }).toBe(2);
    await expect.poll(() => page.getByTestId("transcript").textContent()).not.toContain("First answer");
    bench.model.addReply(textReply("Second answer"));
    await bench.send("Second question");
    await expect.poll(() => page.getByTestId("transcript").textContent(), { timeout: 30_000 }).toContain("Second answer");

    await page.getByRole("tab", { name: firstName }).click();
    await expect.poll(() => page.getByTestId("transcript").textContent()).toContain("First answer");
    await expect.poll(title).toBe(firstName);
    await page.getByRole("textbox", { name: "Message" }).focus();
    await page.keyboard.press("Control+Shift+BracketRight");
    await expect.poll(() => page.getByTestId("transcript").textContent()).toContain("Second answer");
    await screenshot(page, "threads.png");
  }, 120_000);

  it("shows and switches plan mode and the access mode in the composer", async () => {
    const plan = page.getByRole("button", { name: "Plan mode" });
    expect(await plan.getAttribute("aria-pressed")).toBe("false");
    await plan.click();
    expect(await plan.getAttribute("aria-pressed")).toBe("true");
    await expect
      .poll(async () => Object.values(JSON.parse((await keptForPage(bench.backend))["korvanth.composer.planModeByThread"] ?? "{}")))
      .toEqual([true]);
    await plan.click();

    await page.getByRole("button", { name: "Access mode: Ask for approval" }).click();
    await page.getByRole("menuitem", { name: /Full access/ }).click();
    await page.getByRole("button", { name: "Access mode: Full access" }).waitFor();
    // The shortcut cycles the same mode, and the control shows where it went.
    await page.getByRole("textbox", { name: "Message" }).focus();
    await page.keyboard.press("Control+Shift+A");
    await page.getByRole("button", { name: "Access mode: Read only" }).waitFor();
    await screenshot(page, "composer-modes.png");
  });

  it("says what the Checklist panel will hold, the Terminal panel opens a shell, and the repository without GitHub is not polled into errors", async () => {
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Checks" }).click();
    await page.getByRole("region", { name: "Checks" }).getByText("Checks you add here stay with this branch").waitFor();
    await page.getByRole("navigation", { name: "Panels" }).getByRole("button", { name: "Terminal" }).click();
    await page.getByRole("tablist", { name: "Terminals" }).getByRole("tab", { name: "Terminal 1" }).waitFor();
    expect(bench.lines.filter((line) => line.includes("pull request"))).toEqual([]);
  });

  it("names the uncommitted files before archiving, keeps them when declined, and the backend refuses without the user's agreement", async () => {
    const row = sidebar().getByTestId("worktree-row").filter({ hasText: "alpha" });
    await row.hover();
    await row.getByRole("button", { name: "New worktree" }).click();
    const dialog = page.getByRole("dialog", { name: "New branch" });
    const field = dialog.getByRole("textbox", { name: "Branch name" });
    await expect.poll(() => field.inputValue()).not.toBe("");
    expect(await field.inputValue()).not.toBe("alpha");
    await field.fill("notes");
    await screenshot(page, "new-branch.png");
    await dialog.getByRole("button", { name: "Create branch" }).click();
    await dialog.waitFor({ state: "detached", timeout: 30_000 });

    const worktree = (await bench.invoke("list_workspaces")).find((entry: any) => entry.worktree?.branch === "notes");
    writeFileSync(join(worktree.path, "README.md"), "# changed by hand\n");
    writeFileSync(join(worktree.path, "notes.txt"), "my notes\n");

    await expect(bench.invoke("remove_worktree", { id: worktree.id })).rejects.toThrow(
      '"notes" has 2 uncommitted files that removing its worktree would delete. Nothing was removed.',
    );

    const notesRow = sidebar().getByTestId("worktree-row").filter({ hasText: "notes" });
    await notesRow.hover();
    await notesRow.getByRole("button", { name: "Archive branch" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Archive branch" });
    await confirm.getByText("2 uncommitted files will be permanently deleted (README.md, notes.txt)").waitFor();
    await screenshot(page, "archive-warning.png");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(500);
    expect(readFileSync(join(worktree.path, "notes.txt"), "utf8")).toBe("my notes\n");
    expect(await notesRow.count()).toBe(1);

    await notesRow.hover();
    await notesRow.getByRole("button", { name: "Archive branch" }).click();
    await confirm.getByRole("button", { name: "Archive and lose changes" }).click();
    await expect.poll(() => existsSync(worktree.path), { timeout: 20_000 }).toBe(false);
    await expect.poll(() => notesRow.count()).toBe(0);
  }, 90_000);

  it("keeps the open tab across a restart from the page, and a refused token says so and never shows onboarding", async () => {
    // A restart from the page keeps the address and the token: the tab carries on by itself.
    const pid = bench.backend.pid;
    await bench.invoke("app_restart");
    // The program replaces itself (the same process) a moment after it answered.
    await page.waitForTimeout(1500);
    expect(bench.backend.pid).toBe(pid);
    await waitUntilLive(page);
    await expect.poll(() => page.getByTestId("connection-banner").count(), { timeout: 20_000 }).toBe(0);
    await sidebar().getByRole("button", { name: /alpha/ }).first().waitFor();

    // Stopped and started again on the same fixed port: a new token, which the tab does not have.
    const port = Number(new URL(bench.backend.origin).port);
    await bench.backend.stop();
    bench.backend = await startBackend(bench.home, port);
    const banner = page.getByTestId("connection-banner");
    await banner.getByText("Korvanth restarted: open the new address it printed.").waitFor({ timeout: 20_000 });
    expect(await banner.textContent()).toContain(`${bench.backend.origin}/#token=`);
    await page.reload();
    await page.getByText("Korvanth restarted: open the new address it printed.").waitFor();
    await screenshot(page, "restarted.png");
    expect(await page.getByRole("button", { name: "Continue without an account" }).count()).toBe(0);
    expect(await page.getByText(/Add your first repository|Choose your coding agent/).count()).toBe(0);

    await page.goto(bench.backend.url);
    await waitUntilLive(page);
    await sidebar().getByRole("button", { name: /alpha/ }).first().waitFor();
  }, 90_000);
});

describe.skipIf(!hasBackend)("a headless machine without a display", () => {
  it("adds a repository by a typed path, checked by the backend", async () => {
    const browser = await launchChromium();
    const home = makeBackendHome();
    delete home.env.DISPLAY;
    const repo = makeGitRepo(home.root, "beta");
    const backend = await startBackend(home, await freePort());
    try {
      const page = await browser.context.newPage();
      const lines = watchConsole(page);
      await page.setViewportSize({ width: 1280, height: 760 });
      await page.goto(backend.url);
      await waitUntilLive(page);
      await page.getByRole("button", { name: "Continue without an account" }).click();
      await page.getByRole("radio", { name: /Codex/ }).getByText("Ready").waitFor({ timeout: 30_000 });
      await page.getByRole("radio", { name: /Codex/ }).click();
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("button", { name: "Continue without GitHub" }).click();
      await page.getByRole("button", { name: "Add repository" }).click();

      const dialog = page.getByRole("alertdialog", { name: "Add repository" });
      const path = dialog.getByRole("textbox", { name: "Repository path" });
      await path.fill("beta");
      await dialog.getByRole("button", { name: "Add" }).click();
      await page.getByText("Enter the folder's full path, starting with / or ~.").waitFor();

      await page.getByRole("button", { name: "Add repository" }).click();
      await path.fill("~/beta");
      await screenshot(page, "typed-path.png");
      await dialog.getByRole("button", { name: "Add" }).click();
      await expect.poll(() => page.getByText("Repository added: beta", { exact: true }).count()).toBe(1);
      const stored = JSON.parse(readFileSync(join(home.dataDir, "workspaces.json"), "utf8"));
      expect(JSON.stringify(stored)).toContain(repo.path);
      expect(lines.filter((line) => line.includes("No display"))).toEqual([]);
    } finally {
      await backend.stop();
      await browser.close();
      home.remove();
    }
  }, 90_000);
});
