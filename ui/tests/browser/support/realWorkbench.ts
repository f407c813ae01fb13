// One user's workbench on the real backend: the real `korvanth --headless` with its own home, the
// real Codex CLI pointed at the loopback model server, a git repository "alpha" added and opened in a
// signed-in, onboarded page.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { freePort, invokeBackend, keepForPage, makeBackendHome, startBackend, waitUntilLive, type Backend, type BackendHome } from "./backend";
import { launchChromium, watchConsole, type Browser } from "./chromium";
import { startFakeModelServer, type FakeModelServer } from "./codex";
import { makeGitRepo, type GitRepo } from "./gitRepo";

export interface RealWorkbench {
  browser: Browser;
  home: BackendHome;
  backend: Backend;
  port: number;
  repo: GitRepo;
  model: FakeModelServer;
  page: Page;
  lines: string[]; // the page's console
  invoke(command: string, args?: unknown): Promise<any>;
  // Selects the repository in the sidebar and waits for its thread view.
  openRepo(): Promise<void>;
  // Types a message into the composer and sends it.
  send(text: string): Promise<void>;
  close(): Promise<void>;
}

// `env` adds to the program's environment (a Claude suite points it at its fake Messages API); `files` are
// the repository's first commit, pushed before the page opens.
export async function startRealWorkbench(
  viewport = { width: 1280, height: 800 },
  env: NodeJS.ProcessEnv = {},
  files: Record<string, string> = { "README.md": "# alpha\n" },
): Promise<RealWorkbench> {
  const browser = await launchChromium();
  const home = makeBackendHome();
  Object.assign(home.env, env);
  const repo = makeGitRepo(home.root, "alpha", files);
  const model = await startFakeModelServer();
  model.writeCodexConfig(join(home.root, ".codex"));
  const port = await freePort();
  const bench = { browser, home, repo, model, port, backend: await startBackend(home, port) } as RealWorkbench;
  bench.invoke = (command, args = {}) => invokeBackend(bench.backend, command, args);
  const settings = await bench.invoke("get_app_settings");
  await bench.invoke("update_app_settings", { settings: { ...settings, onboardingCompleted: true } });
  await bench.invoke("add_workspace", { path: repo.path, codex_bin: null, githubId: "", projectId: null });
  const page = await browser.context.newPage();
  bench.page = page;
  bench.lines = watchConsole(page);
  bench.openRepo = async () => {
    await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: /alpha/ }).click();
    // The thread tabs stand above an open workspace's conversation, whatever its title.
    await page.getByRole("button", { name: "New thread" }).waitFor();
  };
  bench.send = async (text) => {
    const box = page.getByRole("textbox", { name: "Message", exact: true });
    await box.fill(text);
    await box.press("Enter");
  };
  bench.close = async () => {
    await bench.backend?.stop();
    await model.close();
    await browser.close();
    home.remove();
  };
  await page.setViewportSize(viewport);
  await keepForPage(bench.backend, { korvanth_github_token: "1" });
  await page.goto(bench.backend.url);
  await waitUntilLive(page);
  await bench.openRepo();
  return bench;
}
