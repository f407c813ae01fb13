// The workbench as a user meets it, against the real `korvanth --headless` with its own data folder,
// real git repositories and the folder picker answered by the test double.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { freePort, hasBackend, peersPresent, invokeBackend, keepForPage, KORVANTH_BIN, makeBackendHome, startBackend, waitUntilLive, type Backend, type BackendHome } from "./support/backend";
import { launchChromium, watchConsole, type Browser } from "./support/chromium";
import { realCodexBinary, startFakeModelServer, textReply, type FakeModelServer } from "./support/codex";
import { makeGitRepo, type GitRepo } from "./support/gitRepo";
import { screenshot } from "./support/screenshots";

if (!hasBackend) console.warn(`Skipping the real workbench suite: ${KORVANTH_BIN} does not exist.`);

const readJson = (file: string) => (existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null);

describe.skipIf(!peersPresent(hasBackend, "The korvanth program"))("workbench against the real backend", () => {
  let browser: Browser;
  let home: BackendHome;
  let backend: Backend;
  let first: GitRepo;
  let second: GitRepo;
  let model: FakeModelServer;
  const settingsFile = () => readJson(join(home.dataDir, "settings.json"));
  const workspacesFile = () => readJson(join(home.dataDir, "workspaces.json"));

  const invoke = (command: string, args: unknown = {}) => invokeBackend(backend, command, args);

  const openPage = async (viewport = { width: 1280, height: 760 }) => {
    const page = await browser.context.newPage();
    await page.setViewportSize(viewport);
    await page.goto(backend.url);
    await waitUntilLive(page);
    return page;
  };

  // A user who went through sign-in and onboarding before.
  const onboarded = async () => {
    const settings = await invoke("get_app_settings");
    await invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true } });
    await keepForPage(backend, { korvanth_github_token: "1" });
    const page = await openPage();
    await waitUntilLive(page);
    return page;
  };

  beforeAll(async () => {
    browser = await launchChromium();
    home = makeBackendHome();
    first = makeGitRepo(home.root, "alpha");
    second = makeGitRepo(home.root, "beta", { "README.md": "# beta\n", "src/app.ts": "export const answer = 42;\n" });
    model = await startFakeModelServer();
    model.writeCodexConfig(join(home.root, ".codex"));
    backend = await startBackend(home, await freePort());
  });

  afterAll(async () => {
    await backend?.stop();
    await model?.close();
    await browser?.close();
    home?.remove();
  });

  it("goes from the landing through onboarding to the workbench, which a reload keeps", async () => {
    const page = await openPage();
    const consoleLines = watchConsole(page);
    await page.getByRole("button", { name: "Continue without an account" }).click();

    await page.getByRole("radio", { name: /Codex/ }).getByText("Ready").waitFor({ timeout: 30_000 });
    await page.getByRole("radio", { name: /Codex/ }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Continue without GitHub" }).click();
    home.answerFolderPicker(first.path);
    await page.getByRole("button", { name: "Add repository" }).click();
    await expect.poll(() => page.getByText("Repository added").count()).toBe(1);
    await page.getByRole("button", { name: "Get started" }).click();
    await expect.poll(() => page.getByRole("heading", { name: "New task" }).count()).toBe(1);

    expect(settingsFile()).toMatchObject({ onboardingCompleted: true, preferredCodingAgent: "codex" });
    // The repository and its primary worktree both run the chosen agent.
    const entries = Object.values(workspacesFile() ?? {}) as Array<{ path: string; settings: { agentProvider: string } }>;
    expect(entries.filter((entry) => entry.path === first.path || entry.path.startsWith(first.path))).not.toEqual([]);
    expect(entries.every((entry) => entry.settings.agentProvider === "codex")).toBe(true);
    await expect.poll(() => page.getByLabel("Repository", { exact: true }).textContent()).toBe("alpha");

    await page.reload();
    await waitUntilLive(page);
    await expect.poll(() => page.getByRole("heading", { name: "New task" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Continue without an account" }).count()).toBe(0);
    expect(consoleLines.filter((line) => line.startsWith("pageerror"))).toEqual([]);
    await page.close();
  });

  it("adds a repository with Ctrl+O, keeps the active workspace across the phone boundary, and reports a failed add", async () => {
    const page = await onboarded();
    home.answerFolderPicker(second.path);
    await page.keyboard.press("Control+o");
    await expect.poll(() => page.getByLabel("Repository", { exact: true }).textContent()).toBe("beta");
    const sidebar = page.getByRole("complementary", { name: "Sidebar" });
    await expect.poll(() => sidebar.getByRole("button", { name: /beta/ }).count()).toBe(1);

    // A cancelled picker changes nothing and says nothing.
    home.answerFolderPicker(null);
    await page.keyboard.press("Control+o");
    await page.waitForTimeout(300);
    expect(await page.getByRole("alertdialog").count()).toBe(0);

    await sidebar.getByRole("button", { name: /beta/ }).click();
    await expect.poll(() => page.getByRole("heading", { name: "Untitled work" }).count()).toBe(1);
    await page.getByRole("button", { name: "Files", exact: true }).click();
    const tree = page.getByRole("tree", { name: "Files" });
    await tree.locator('[data-path="src/"]').click();
    await tree.locator('[data-path="src/app.ts"]').click();
    await expect.poll(() => page.getByRole("region", { name: "File viewer" }).textContent()).toContain("export const answer = 42;");
    await screenshot(page, "workbench.png");

    // The empty thread names the workspace on screen: the repository or its checkout (same path).
    const workspaces = (await invoke("list_workspaces")) as { path: string; name: string }[];
    const names = workspaces.filter((workspace) => workspace.path === second.path).map((workspace) => workspace.name);
    const shown = new RegExp(`New chat in (${names.join("|")})$`);
    const root = page.getByTestId("workbench");
    await page.setViewportSize({ width: 520, height: 760 });
    await expect.poll(() => root.getAttribute("class")).toContain("layout-phone");
    await page.getByRole("button", { name: "Codex" }).click();
    await expect.poll(() => page.getByRole("region", { name: "Thread" }).textContent()).toMatch(shown);
    await page.setViewportSize({ width: 521, height: 760 });
    await expect.poll(() => root.getAttribute("class")).toContain("layout-desktop");
    await expect.poll(() => page.getByRole("region", { name: "Thread" }).textContent()).toMatch(shown);

    // A folder that is gone by the time it is added: the backend's error in an alert.
    home.answerFolderPicker(join(home.root, "removed-meanwhile"));
    await page.keyboard.press("Control+o");
    const alert = page.getByRole("alertdialog", { name: "Failed to add workspace" });
    await expect.poll(() => alert.count()).toBe(1);
    expect((await alert.textContent())?.length).toBeGreaterThan("Failed to add workspace".length);
    await alert.getByRole("button", { name: "OK" }).click();
    await page.close();
  });

  it("writes a changed setting to settings.json and to a second page; a saved key never comes back", async () => {
    const pageA = await onboarded();
    const pageB = await openPage();
    const seenByPages: string[] = [];
    for (const page of [pageA, pageB]) {
      page.on("websocket", (socket) => socket.on("framereceived", ({ payload }) => seenByPages.push(String(payload))));
      page.on("response", async (response) => seenByPages.push(await response.text().catch(() => "")));
      await page.reload();
      await waitUntilLive(page);
    }
    const changed = () => seenByPages.filter((text) => text.includes('"app-settings-changed"') && text.includes('"cloudEnabled":true'));

    await pageA.keyboard.press("Control+Comma");
    await pageA.getByRole("button", { name: "Beta" }).click();
    await pageA.getByRole("switch", { name: "Enable all beta features" }).click();
    await expect.poll(() => settingsFile()).toMatchObject({ scratchpadEnabled: true, cloudEnabled: true, onboardingCompleted: true });
    await expect.poll(() => changed().length).toBeGreaterThanOrEqual(2); // one per page
    await pageB.keyboard.press("Control+Comma");
    await pageB.getByRole("button", { name: "Beta" }).click();
    expect(await pageB.getByRole("switch", { name: "Cloud" }).getAttribute("aria-checked")).toBe("true");

    const secret = "sk-test-do-not-echo-0123456789";
    await pageA.getByRole("button", { name: "Cloud Agents" }).click();
    const field = pageA.getByLabel("OpenAI API key");
    expect(await field.getAttribute("type")).toBe("password");
    await field.fill(secret);
    await pageA.getByRole("button", { name: "Save key" }).click();
    const codexCard = pageA.getByRole("region", { name: "Codex" });
    await expect.poll(() => codexCard.getByText("Key saved").count()).toBe(1);
    expect(await field.inputValue()).toBe("");
    expect(await field.getAttribute("placeholder")).toBe("Paste a new key to replace");
    expect(readFileSync(join(home.dataDir, "keys.json"), "utf8")).toContain(secret);
    await screenshot(pageA, "settings.png");

    await codexCard.getByRole("button", { name: "Clear saved key" }).click();
    await expect.poll(() => codexCard.getByText("Key saved").count()).toBe(0);
    expect(readFileSync(join(home.dataDir, "keys.json"), "utf8")).not.toContain(secret);
    expect(seenByPages.filter((text) => text.includes(secret))).toEqual([]);
    await pageA.close();
    await pageB.close();
  });

  it.skipIf(!peersPresent(realCodexBinary() !== null, "The Codex CLI"))("streams a turn of the real Codex CLI, answered by the loopback model, to the page", async () => {
    const page = await openPage();
    const frames: string[] = [];
    page.on("websocket", (socket) => socket.on("framereceived", ({ payload }) => frames.push(String(payload))));
    await page.reload();
    await waitUntilLive(page);
    const repo = makeGitRepo(home.root, "gamma");
    const workspace = await invoke("add_workspace", { path: repo.path, codex_bin: null, githubId: "", projectId: null });
    model.addReply(textReply("hello from the loopback model"));
    const started = await invoke("start_thread", { workspaceId: workspace.id, planMode: null });
    const threadId = started.result?.thread?.id ?? started.thread?.id;
    expect(typeof threadId).toBe("string");
    await invoke("send_user_message", {
      workspaceId: workspace.id,
      threadId,
      text: "Say hello",
      model: null,
      effort: null,
      accessMode: "current",
      images: null,
      collaborationMode: null,
      workspacePath: null,
      planMode: false,
    });
    await expect
      .poll(() => frames.some((frame) => frame.includes('"app-server-event"') && frame.includes("hello from the loopback model")), { timeout: 30_000 })
      .toBe(true);
    expect(JSON.stringify(model.requests)).toContain("Say hello");
    await page.close();
  });
});
