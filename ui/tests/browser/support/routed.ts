// The routed harness: the built page against the stand-in bridge of staticServer.ts, with a table of
// command handlers per test, events pushed by hand, local storage seeded before the page's scripts
// run, and optionally Playwright's fake clock. Views, timers and error paths are checked here.
import type { Page } from "playwright-core";
import { launchChromium, watchConsole, type Browser } from "./chromium";
import { DEFAULT_SETTINGS } from "./settings";
import { startStaticServer, type CommandHandler, type StaticServer } from "./staticServer";

export const SIGNED_IN = { korvanth_github_token: "1" };
// An onboarded user whose last model is the default pick, so that opening the page saves nothing.
export const ONBOARDED_SETTINGS = { ...DEFAULT_SETTINGS, onboardingCompleted: true, lastComposerModelId: "gpt-5.6-sol" };

// What a signed-in, onboarded user with no repositories sees answered.
export function defaultHandlers(): Record<string, CommandHandler> {
  return {
    get_app_settings: () => ONBOARDED_SETTINGS,
    update_app_settings: (args) => args.settings,
    list_workspaces: () => [],
    get_codex_api_key_status: () => ({ configured: false }),
    get_claude_code_api_key_status: () => ({ configured: false }),
    is_gh_cli_installed: () => true,
    is_codex_cli_installed: () => true,
    is_claude_code_cli_installed: () => false,
    is_github_app_installed: () => false,
    list_github_app_installations: () => [],
    app_check_update: () => null,
    app_notices: () => [],
    // A build without help addresses.
    app_help_links: () => ({ changelog: null, community: null, contact: null }),
    db_user_upsert: () => null,
    auth_has_refresh_token: () => false,
    // No account service: the local mode.
    account_service_url: () => null,
    list_workspace_files: () => [],
    // A workspace's stored conversations, read when it becomes active.
    db_branch_history: () => ({ branch: null, sessions: [] }),
    // The sidebar's polls and the composer's lists.
    get_workspaces_pushed_totals: () => [],
    db_task_titles_for_workspaces: () => [],
    get_workspace_pull_request: () => ({ prNumber: null, prUrl: null, prStatus: null, prTitle: null }),
    // Each workspace's task, looked up once the list has loaded: none.
    db_task_get_by_workspace: () => null,
    model_list: () => ({ result: { data: [] } }),
    skills_list: () => ({ result: { skills: [] } }),
    list_threads: () => ({ result: { data: [], nextCursor: null } }),
    check_worktree_removal: () => ({ branch: "", changedFiles: 0, changedPaths: [], unreachableCommits: 0, unpushedCommits: 0 }),
    get_user_name: () => "tester",
    // The Terminal panel opens a shell that takes keys and prints nothing.
    terminal_open: () => null,
    terminal_write: () => null,
    terminal_resize: () => null,
    terminal_close: () => null,
    terminal_read_output: () => "",
    // Dictation is off and its model not downloaded.
    dictation_model_status: () => ({ state: "missing", modelId: "base", progress: null, error: null, path: null }),
    // The git panel's polls: a clean checkout with nothing to push.
    get_git_status: () => ({ branchName: "main", stagedFiles: [], unstagedFiles: [], committedFiles: [], pushedFiles: [], totalAdditions: 0, totalDeletions: 0 }),
    get_git_log: () => ({ entries: [], total: 0, ahead: 0, behind: 0, aheadEntries: [], behindEntries: [], upstream: null }),
  };
}

// A thread history store that takes every save and holds nothing: what an open workspace's threads call.
export const EMPTY_THREAD_STORE: Record<string, CommandHandler> = {
  db_branch_ensure: () => "b1",
  db_branch_history: () => ({ branch: null, sessions: [] }),
  db_session_create: () => null,
  db_session_messages_replace: () => null,
  db_session_messages_update: () => null,
  db_session_messages: () => [],
  db_session_get_stats: () => null,
  db_session_update_stats: () => null,
};

export interface OpenOptions {
  handlers?: Record<string, CommandHandler>;
  storage?: Record<string, string>; // what the program keeps for the page before the first load
  viewport?: { width: number; height: number };
  clock?: boolean;
  path?: string;
}

export interface RoutedHarness {
  server: StaticServer;
  handlers: Record<string, CommandHandler>;
  // Opens a fresh page; the handlers are the defaults with `options.handlers` over them.
  // `kept`: what the program keeps for the page, as the page saves it.
  open(options?: OpenOptions): Promise<{ page: Page; console: string[]; kept: Record<string, string> }>;
  close(): Promise<void>;
}

export async function startRoutedHarness(): Promise<RoutedHarness> {
  const browser: Browser = await launchChromium();
  const handlers: Record<string, CommandHandler> = {};
  const server = await startStaticServer(new Proxy(handlers, { get: (target, name: string) => target[name] }));
  const pages: Page[] = [];
  return {
    server,
    handlers,
    async open(options = {}) {
      for (const page of pages.splice(0)) await page.close();
      for (const key of Object.keys(handlers)) delete handlers[key];
      Object.assign(handlers, defaultHandlers(), options.handlers ?? {});
      server.calls.length = 0;
      const page = await browser.context.newPage();
      pages.push(page);
      if (options.viewport) await page.setViewportSize(options.viewport);
      if (options.clock) await page.clock.install();
      // What the program keeps for the page between starts: only what the test asks for, kept across reloads.
      const kept: Record<string, string> = { ...(options.storage ?? SIGNED_IN) };
      Object.assign(handlers, {
        page_storage_load: () => ({ values: { ...kept }, carriedOver: true, carryOverFrom: null }),
        page_storage_save: (args: Record<string, unknown>) => {
          for (const [key, value] of Object.entries((args.changes ?? {}) as Record<string, string | null>)) {
            if (value === null) delete kept[key];
            else kept[key] = value;
          }
          return null;
        },
        ...(options.handlers ?? {}),
      });
      const lines = watchConsole(page);
      await page.goto(`${server.origin}${options.path ?? "/"}#token=${server.token}`);
      return { page, console: lines, kept };
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens a workspace from the sidebar and waits for its thread pane. The home page has a composer with the same
// "Message" box, so typing or pasting before the pane is drawn would go to the home page's draft instead.
export async function openWorkspaceView(page: Page, name: RegExp | string): Promise<void> {
  await page.getByRole("button", { name }).click();
  await page.getByTestId("transcript").waitFor();
}

// Page errors and console errors, for checks that nothing went wrong.
export const consoleErrors = (lines: string[]) => lines.filter((line) => line.startsWith("error") || line.startsWith("pageerror"));

// A main workspace record as the backend lists it.
export function workspaceRecord(id: string, name: string, over: Record<string, unknown> = {}) {
  return {
    id,
    githubId: "",
    name,
    path: `/repos/${name}`,
    connected: false,
    codex_bin: null,
    kind: "main",
    parentId: null,
    worktree: null,
    settings: { sidebarCollapsed: false, sortOrder: null, gitRoot: null, agentProvider: "codex" },
    indexStatus: "idle",
    lastIndexJobId: null,
    lastIndexedAt: null,
    lastIndexError: null,
    ...over,
  };
}
