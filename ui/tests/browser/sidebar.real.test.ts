// The sidebar and the composer as a user works them, against the real `korvanth --headless`, a real
// git repository and the real Codex CLI with the loopback model server: a repository added from the
// home page appears in the sidebar; worktrees created, renamed and archived there agree with
// `git worktree list`; a pasted image lands in the image cache and reaches the model; choosing a
// Claude model moves the workspace to Claude Code while its Codex agent is parked, not ended.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { freePort, hasBackend, peersPresent, invokeBackend, keepForPage, makeBackendHome, startBackend, UI_DIR, waitUntilLive, type Backend, type BackendHome } from "./support/backend";
import { launchChromium, watchConsole, type Browser } from "./support/chromium";
import { realCodexBinary, startFakeModelServer, textReply, type FakeModelServer } from "./support/codex";
import { makeGitRepo, type GitRepo } from "./support/gitRepo";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

const SCREENSHOTS = process.env.KORVANTH_SCREENSHOTS ? join(UI_DIR, "../docs/images") : null;
async function screenshot(page: Page, name: string) {
  if (!SCREENSHOTS) return;
  // Toasts fade out first, so that the picture shows the view itself.
  await page.locator("[data-sonner-toast]").first().waitFor({ state: "detached", timeout: 15_000 }).catch(() => undefined);
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, name) });
}

// An 8×8 PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAbUlEQVR4nBXOUREAUQhCUaMYhShEMcqNQhSi7Fs/OQzjzLCDBg83MGToMLPsosXLLSxZug/ECgmLE4iI6oFZI2NzBhNTPzj20OHjDo4cvQf/7Bt41Rf+F+h7YsIGBYfLHyc0D8oWFZfrX05p+QDeqGABsIj8kAAAAABJRU5ErkJggg==";

describe.skipIf(!runnable)("sidebar and composer against the real backend", () => {
  let browser: Browser;
  let home: BackendHome;
  let backend: Backend;
  let repo: GitRepo;
  let model: FakeModelServer;
  let page: Page;
  let lines: string[];

  const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);
  const sidebar = () => page.getByRole("complementary", { name: "Sidebar" });
  const row = (name: string | RegExp) => sidebar().getByTestId("worktree-row").filter({ hasText: name });
  // Worktree paths and branches as git lists them.
  const gitWorktrees = () =>
    repo
      .git("worktree", "list", "--porcelain")
      .split("\n\n")
      .filter(Boolean)
      .map((block) => ({
        path: /^worktree (.*)$/m.exec(block)?.[1] ?? "",
        branch: /^branch refs\/heads\/(.*)$/m.exec(block)?.[1] ?? "",
      }));
  const workspace = async (predicate: (entry: any) => boolean) => ((await invoke("list_workspaces", { projectId: null })) as any[]).find(predicate);
  const agentChildren = () =>
    execFileSync("ps", ["-o", "pid=,args=", "--ppid", String(backend.pid)], { encoding: "utf8" })
      .split("\n")
      .filter((line) => /codex/.test(line) && /app-server/.test(line))
      .map((line) => Number(line.trim().split(/\s+/)[0]));

  beforeAll(async () => {
    browser = await launchChromium();
    home = makeBackendHome();
    repo = makeGitRepo(home.root, "alpha", { "README.md": "# alpha\n", "src/main.ts": "export {};\n" });
    model = await startFakeModelServer();
    model.writeCodexConfig(join(home.root, ".codex"));
    backend = await startBackend(home, await freePort());
    const settings = await invoke("get_app_settings");
    await invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true, preferredCodingAgent: "codex" } });
    page = await browser.context.newPage();
    lines = watchConsole(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    await keepForPage(backend, { korvanth_github_token: "1" });
    await page.goto(backend.url);
    await waitUntilLive(page);
  });

  afterAll(async () => {
    await backend?.stop();
    await model?.close();
    await browser?.close();
    home?.remove();
  });

  it("a repository added from the home page shows in the sidebar", async () => {
    expect(await sidebar().getByText("No repositories yet. Add one to get started.").count()).toBe(1);
    home.answerFolderPicker(repo.path);
    await page.getByRole("region", { name: "New task" }).getByRole("button", { name: "Repository" }).click();
    await page.getByRole("menuitem", { name: "Add repository" }).click();
    await expect.poll(() => row("alpha").count()).toBe(1);
    expect(await sidebar().getByText("No repositories yet. Add one to get started.").count()).toBe(0);
  });

  it("a worktree created, renamed and archived from the sidebar agrees with git each time", async () => {
    await row("alpha").hover();
    await row("alpha").getByRole("button", { name: "New worktree" }).click();
    const field = page.getByRole("textbox", { name: "Branch name" });
    // The dialog proposes "{GitHub user}/{element}"; with gh signed in nowhere, the element alone, never the
    // repository's name.
    await expect.poll(() => field.inputValue()).toMatch(/^[a-z]+$/);
    expect(await field.inputValue()).not.toBe("alpha");
    await field.fill("feature/login");
    await field.press("Enter");
    await expect.poll(() => row("feature/login").count(), { timeout: 30_000 }).toBe(1);
    expect(await row("feature/login").textContent()).toContain("alpha");
    const created = gitWorktrees().find((entry) => entry.branch === "feature/login");
    expect(created, JSON.stringify(gitWorktrees())).toBeDefined();
    expect((await workspace((entry) => entry.worktree?.branch === "feature/login"))?.path).toBe(created!.path);
    // With a branch of its own the repository is listed through it.
    expect(await row(/^alpha/).count()).toBe(0);

    // A second worktree from the context menu of the first.
    await row("feature/login").click({ button: "right" });
    await page.getByRole("menuitem", { name: "New worktree…" }).click();
    await field.fill("feature/search");
    await field.press("Enter");
    await expect.poll(() => row("feature/search").count(), { timeout: 30_000 }).toBe(1);
    expect(gitWorktrees().map((entry) => entry.branch).sort()).toEqual(["feature/login", "feature/search", "main"]);

    await row("feature/login").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename branch…" }).click();
    const rename = page.getByRole("textbox", { name: "Branch name" });
    expect(await rename.inputValue()).toBe("feature/login");
    await rename.fill("feature/sign-in");
    await rename.press("Enter");
    await expect.poll(() => row("feature/sign-in").count(), { timeout: 30_000 }).toBe(1);
    await screenshot(page, "sidebar.png");
    const renamed = gitWorktrees().find((entry) => entry.branch === "feature/sign-in");
    expect(renamed, JSON.stringify(gitWorktrees())).toBeDefined();
    expect(gitWorktrees().some((entry) => entry.branch === "feature/login")).toBe(false);
    expect((await workspace((entry) => entry.worktree?.branch === "feature/sign-in"))?.path).toBe(renamed!.path);

    await row("feature/sign-in").hover();
    await row("feature/sign-in").getByRole("button", { name: "Archive branch" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Archive branch" });
    expect(await confirm.textContent()).toContain('Archive "feature/sign-in"? It will be removed from your sidebar and its folder deleted.');
    // A clean worktree loses nothing: the plain button, without the warning.
    expect(await confirm.textContent()).not.toContain("permanently deleted");
    await confirm.getByRole("button", { name: "Archive" }).click();
    await expect.poll(() => row("feature/sign-in").count(), { timeout: 30_000 }).toBe(0);
    expect(gitWorktrees().map((entry) => entry.branch).sort()).toEqual(["feature/search", "main"]);
    expect(existsSync(renamed!.path)).toBe(false);
    // Archiving asks first: a cancel keeps the worktree.
    await row("feature/search").hover();
    await row("feature/search").getByRole("button", { name: "Archive branch" }).click();
    await page.getByRole("alertdialog", { name: "Archive branch" }).getByRole("button", { name: "Cancel" }).click();
    expect(gitWorktrees()).toHaveLength(2);
    await row("feature/search").hover();
    await row("feature/search").getByRole("button", { name: "Archive branch" }).click();
    await page.getByRole("alertdialog", { name: "Archive branch" }).getByRole("button", { name: "Archive" }).click();
    await expect.poll(() => gitWorktrees().map((entry) => entry.path), { timeout: 30_000 }).toEqual([repo.path]);
    // The repository is listed again through its primary worktree.
    await expect.poll(() => row("alpha").count()).toBe(1);
  });

  it("a pasted image is stored in the image cache and the message carries it to the model", async () => {
    await row("alpha").click();
    // The home page has a composer too: wait until the workspace is the one on screen.
    await expect.poll(() => row("alpha").getAttribute("aria-current")).toBe("true");
    await page.getByRole("region", { name: "New task" }).waitFor({ state: "detached" });
    const box = page.getByRole("textbox", { name: "Message" });
    await box.waitFor();
    await box.focus();
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (char) => char.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], "screenshot.png", { type: "image/png" }));
      document.querySelector("textarea[aria-label=Message]")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, PNG_BASE64);
    const chips = page.getByRole("list", { name: "Attachments" }).getByRole("listitem");
    await expect.poll(() => chips.count(), { message: lines.join("\n") }).toBe(1);
    const cache = join(home.dataDir, "composer_images");
    const stored = readdirSync(cache);
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatch(/screenshot\.png$/);
    expect(readFileSync(join(cache, stored[0])).toString("base64")).toBe(PNG_BASE64);
    await box.fill("What does this show?");
    await screenshot(page, "composer-image.png");

    model.addReply(textReply("A small picture."));
    const before = model.requests.length;
    await box.press("Enter");
    await expect.poll(() => page.getByTestId("transcript").textContent(), { timeout: 30_000 }).toContain("A small picture.");
    const sent = JSON.stringify(model.requests.slice(before));
    expect(sent).toContain("input_image");
    expect(sent).toContain(`data:image/png;base64,${PNG_BASE64}`);
    // The message went out: the draft and its image are gone.
    expect(await box.inputValue()).toBe("");
    expect(await chips.count()).toBe(0);
  });

  it("choosing a Claude model on a Codex workspace switches its agent and parks the Codex agent", async () => {
    const before = agentChildren();
    expect(before.length).toBeGreaterThan(0);
    const picker = page.getByRole("button", { name: "Select agent and model" });
    await picker.click();
    const modelItem = (name: string) => page.getByRole("menuitem").filter({ has: page.getByText(name, { exact: true }) });
    await modelItem("Opus 4.8").waitFor();
    await screenshot(page, "model-picker.png");
    await modelItem("Opus 4.8").click();
    await expect.poll(async () => (await workspace((entry) => entry.worktree?.isPrimary))?.settings.agentProvider, { timeout: 30_000 }).toBe("claude");
    await expect.poll(() => picker.textContent()).toContain("Opus 4.8");
    // The Codex agent keeps running, parked for a switch back.
    expect(agentChildren()).toEqual(before);
    expect(await page.getByText(/Failed to switch coding agent/).count()).toBe(0);
    const settings = await invoke("get_app_settings");
    expect(settings.lastComposerModelId).toBe("claude-opus-4-8");

    // Back to Codex: the parked agent serves the workspace again.
    await picker.click();
    await modelItem("GPT-5.5").click();
    await expect.poll(async () => (await workspace((entry) => entry.worktree?.isPrimary))?.settings.agentProvider, { timeout: 30_000 }).toBe("codex");
    expect(agentChildren()).toEqual(before);
    expect(lines.filter((line) => line.startsWith("pageerror"))).toEqual([]);
  });
});
