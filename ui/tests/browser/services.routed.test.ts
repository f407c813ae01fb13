// Cloud runs, notification sounds, feedback, the update check and the About window against routed commands:
// with Cloud off the Cloud page says so and asks nothing; a started run follows its live events to "PR ready";
// a long turn ending in the background plays one sound; feedback goes through the backend and keeps the
// text when sending fails; the About window mounts nothing but itself.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { screenshot } from "./support/screenshots";
import { consoleErrors, ONBOARDED_SETTINGS, SIGNED_IN, startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";


let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

type Handler = (args: Record<string, unknown>) => unknown;
const calls = (command: string) => harness.server.calls.filter((call) => call.command === command);
const cloudCalls = () => harness.server.calls.filter((call) => /cloud/.test(call.command));
const LIST = [workspaceRecord("r1", "alpha", { connected: true })];
const CLOUD_ON = { ...ONBOARDED_SETTINGS, cloudEnabled: true, scratchpadEnabled: true };
// Signed in to the account service, which cloud runs need.
const WITH_ACCOUNT = { ...SIGNED_IN, korvanth_workos_refresh_session: "1" };

describe("cloud runs", () => {
  it.each([
    { name: "the setting off", settings: ONBOARDED_SETTINGS, storage: WITH_ACCOUNT, text: "Cloud runs are off." },
    { name: "no account", settings: CLOUD_ON, storage: SIGNED_IN, text: "Cloud runs need an account service" },
  ])("says so in one line and makes no request with $name", async ({ settings, storage, text }) => {
    const { page, console } = await harness.open({ handlers: { list_workspaces: () => LIST, get_app_settings: () => settings }, storage });
    await page.getByRole("button", { name: "Cloud", exact: true }).click();
    await expect.poll(() => page.getByRole("region", { name: "Cloud" }).innerText()).toContain(text);
    await page.waitForTimeout(300);
    expect(cloudCalls()).toEqual([]);
    expect(consoleErrors(console)).toEqual([]);
  });

  it("starts a cloud run of the chosen agent from the home composer when Cloud is the run environment", async () => {
    const handlers: Record<string, Handler> = {
      get_app_settings: () => CLOUD_ON,
      list_workspaces: () => LIST,
      get_git_remote: () => "git@github.com:octo/alpha.git",
      db_task_list_cloud: () => [],
      db_task_create: () => ({ id: "c2" }),
      db_task_update_status: () => null,
      db_task_get_prompt: () => "Fix the build",
      start_cloud_run: () => ({ taskId: "c2" }),
      watch_cloud_run: () => null,
      load_cloud_run_events: () => [],
    };
    const { page } = await harness.open({ handlers, viewport: { width: 1300, height: 800 }, storage: WITH_ACCOUNT });
    const environment = page.getByRole("radiogroup", { name: "Run environment" });
    await environment.getByRole("radio", { name: "Cloud" }).click();
    await page.getByRole("combobox", { name: "Select agent" }).selectOption("claude");
    const box = page.getByRole("textbox", { name: "Message" });
    await box.fill("Fix the build");
    await box.press("Enter");
    await expect.poll(() => calls("start_cloud_run").length).toBe(1);
    expect(calls("start_cloud_run")[0].args?.payload).toMatchObject({ taskId: "c2", taskPrompt: "Fix the build", agent: "claude" });
    // No local work was started for it.
    expect(calls("add_worktree")).toEqual([]);
    await page.getByRole("region", { name: "Cloud run" }).waitFor();
  });

  it("starts a run, follows its events live to PR ready, and lists the task in the sidebar", async () => {
    let tasks: Array<Record<string, unknown>> = [];
    const handlers: Record<string, Handler> = {
      get_app_settings: () => CLOUD_ON,
      list_workspaces: () => LIST,
      get_git_remote: () => "git@github.com:octo/alpha.git",
      db_task_list_cloud: () => tasks,
      db_task_create: (args) => {
        tasks = [{ id: "c1", title: args.title, status: "queued", repoName: args.repoName, prUrl: null, createdAt: "2026-01-01 00:00:00" }];
        return { id: "c1" };
      },
      db_task_update_status: (args) => {
        tasks = tasks.map((task) => ({ ...task, status: args.status }));
        return null;
      },
      db_task_get_prompt: () => "Add a README",
      start_cloud_run: () => ({ taskId: "c1" }),
      watch_cloud_run: () => null,
      load_cloud_run_events: () => [],
      send_cloud_run_follow_up: () => null,
      get_github_pull_request_diff: () => [{ path: "README.md", status: "M", diff: "@@ -1 +1 @@\n-# alpha\n+# alpha, documented\n" }],
    };
    const { page, console } = await harness.open({ handlers, viewport: { width: 1300, height: 800 }, storage: WITH_ACCOUNT });
    await page.getByRole("button", { name: "Cloud", exact: true }).click();
    await page.getByRole("textbox", { name: "Cloud prompt" }).fill("Add a README");
    await page.getByRole("button", { name: "Start cloud run" }).click();
    await expect.poll(() => calls("start_cloud_run").length).toBe(1);
    expect(calls("start_cloud_run")[0].args?.payload).toEqual({
      taskId: "c1",
      taskPrompt: "Add a README",
      repo: { repoUrl: "https://github.com/octo/alpha", depth: "1" },
      source: "desktop",
      agent: "opencode",
    });
    expect(calls("db_task_create")[0].args).toMatchObject({ title: "Add a README", environment: "cloud", repoName: "alpha", handoff: true });
    const run = page.getByRole("region", { name: "Cloud run" });
    await run.waitFor();
    await expect.poll(() => calls("watch_cloud_run").length).toBe(1);

    // The run began 70 s ago: the working clock counts from its first event.
    const began = Date.now() - 70_000;
    let tick = 0;
    const emit = (event: Record<string, unknown>) => harness.server.emit("cloud-run-event", { taskId: "c1", ts: new Date(began + tick++).toISOString(), ...event });
    emit({ type: "run.status", status: "running" });
    emit({ type: "run.branch", branchName: "cloud/readme" });
    emit({ type: "agent.stdout", chunk: "Writing the README" });
    emit({ type: "agent.tool", id: "1", name: "write", input: { file_path: "README.md" } });
    emit({ type: "agent.stdout", chunk: "Now the tests." });
    emit({ type: "agent.tool", id: "2", name: "Bash", input: { command: "bash -lc 'npm test' in /work/alpha" } });
    emit({ type: "agent.tool", id: "3", name: "Read", input: { file_path: "src/main.ts" } });
    await expect.poll(() => run.innerText()).toContain("Now the tests.");
    expect((await run.innerText()).replace(/\s+/g, " ")).toContain("created a branch · cloud/readme");
    // The turn's tools form one group where the first stood, text after them stays outside; the newest tool
    // names the closed group while the run works, and the clock counts from the run's first event.
    const groups = run.locator("[data-tool-group]");
    await expect.poll(() => groups.count()).toBe(1);
    await expect.poll(() => groups.first().getByRole("button").innerText()).toBe("3 tool calls · Read");
    expect(await groups.first().locator("[data-group-icons]").getAttribute("data-group-icons")).toBe("write bash read");
    expect(await run.getByRole("list", { name: "Run transcript" }).locator(":scope > li").allInnerTexts()).toEqual([
      expect.stringContaining("Add a README"),
      expect.stringContaining("created a branch"),
      "Writing the README",
      expect.stringContaining("3 tool calls"),
      "Now the tests.",
      expect.stringMatching(/^1:\d\d\s+Working$/),
    ]);
    await groups.first().getByRole("button").click();
    expect((await groups.first().locator("[data-tool-row]").allInnerTexts()).map((text) => text.replace(/\s+/g, " "))).toEqual(["Write README.md", "Bash npm test", "Read src/main.ts"]);
    // Open, the group drops its live label.
    expect(await groups.first().getByRole("button").first().innerText()).toBe("3 tool calls");
    emit({ type: "run.pr", number: 5, url: "https://github.com/octo/alpha/pull/5", title: "Add a README" });
    emit({ type: "run.status", status: "finished" });
    tasks = tasks.map((task) => ({ ...task, status: "done", prUrl: "https://github.com/octo/alpha/pull/5" }));
    await expect.poll(() => run.getByLabel("Run status").innerText()).toBe("PR ready");
    await run.getByRole("button", { name: "Open PR" }).waitFor();
    expect(await run.locator('[data-status="working"]').count()).toBe(0);
    // The pull request's step has its card: title, repository, state and the changes read through the repository.
    await run.getByRole("button", { name: "#5" }).hover();
    const card = page.getByTestId("pull-request-card");
    await expect.poll(() => card.innerText()).toMatch(/Add a README\s+octo\/alpha\s+Open\s+1 file, \+1 −1/);
    expect(calls("get_github_pull_request_diff").map((call) => call.args)).toEqual([{ workspaceId: "r1", prNumber: 5 }]);
    const sidebar = page.getByRole("complementary", { name: "Sidebar" });
    // The finished run sits in the sidebar's "Done" group, beside the worktrees.
    await expect.poll(() => sidebar.getByRole("list", { name: "Done worktrees" }).getByTestId("cloud-task-row").innerText()).toContain("PR ready");
    await page.mouse.move(0, 0);
    await card.waitFor({ state: "detached" });
    await screenshot(page, "cloud-run.png");
    await page.getByRole("button", { name: "Cloud", exact: true }).click();
    await expect.poll(() => page.getByRole("list", { name: "Cloud tasks" }).innerText()).toContain("PR ready");
    await screenshot(page, "cloud-tasks.png");
    // A follow-up typed for the run stays with it while another view is shown, and goes on Enter.
    const sidebarRow = page.getByRole("complementary", { name: "Sidebar" }).getByTestId("cloud-task-row");
    await sidebarRow.click();
    await run.getByRole("textbox", { name: "Follow-up" }).fill("Also add a licence");
    await page.getByRole("button", { name: "New task", exact: true }).click();
    await sidebarRow.click();
    const followUp = page.getByRole("region", { name: "Cloud run" }).getByRole("textbox", { name: "Follow-up" });
    expect(await followUp.inputValue()).toBe("Also add a licence");
    harness.server.calls.length = 0;
    await followUp.press("Enter");
    await expect.poll(() => calls("send_cloud_run_follow_up").map((call) => call.args)).toEqual([{ taskId: "c1", prompt: "Also add a licence" }]);
    expect(consoleErrors(console)).toEqual([]);
  });

  it("creates no task for a repository without a GitHub remote", async () => {
    const { page } = await harness.open({
      handlers: { get_app_settings: () => CLOUD_ON, list_workspaces: () => LIST, get_git_remote: () => null, db_task_list_cloud: () => [] },
      storage: WITH_ACCOUNT,
    });
    await page.getByRole("button", { name: "Cloud", exact: true }).click();
    await page.getByRole("textbox", { name: "Cloud prompt" }).fill("Anything");
    await page.getByRole("button", { name: "Start cloud run" }).click();
    await expect.poll(() => page.getByRole("alertdialog").or(page.getByRole("dialog")).innerText()).toContain("Selected repository has no GitHub remote.");
    expect(calls("db_task_create")).toEqual([]);
  });
});

describe("notification sounds", () => {
  it("plays one sound for a long turn that ends while the window is in the background", async () => {
    const { page } = await harness.open({ handlers: { list_workspaces: () => LIST }, clock: true });
    await page.evaluate(() => {
      const counted = window as unknown as { plays: string[] };
      counted.plays = [];
      HTMLMediaElement.prototype.play = function () {
        counted.plays.push(this.src);
        return Promise.resolve();
      };
    });
    await page.locator('[data-connection="open"]').waitFor();
    const agent = (method: string, params: Record<string, unknown>) => harness.server.emit("app-server-event", { workspace_id: "r1", message: { method, params } });
    const plays = () => page.evaluate(() => (window as unknown as { plays: string[] }).plays);

    agent("turn/started", { threadId: "t1", turn: { id: "u1" } });
    await page.clock.runFor(61_000);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    agent("item/completed", { threadId: "t1", item: { id: "m1", type: "agentMessage", text: "All done" } });
    agent("turn/completed", { threadId: "t1", turn: { id: "u1" } });
    await expect.poll(plays).toHaveLength(1);
    expect((await plays())[0]).toContain("success-notification");

    agent("turn/started", { threadId: "t1", turn: { id: "u2" } });
    await page.clock.runFor(10_000);
    agent("turn/completed", { threadId: "t1", turn: { id: "u2" } });
    await page.waitForTimeout(200);
    expect(await plays()).toHaveLength(1);
  });
});

describe("feedback and updates", () => {
  it("sends feedback through the backend and keeps the text when it fails", async () => {
    let failing = true;
    const { page } = await harness.open({
      handlers: {
        list_workspaces: () => LIST,
        submit_feedback: () => {
          if (failing) throw "No feedback endpoint is configured.";
          return null;
        },
      },
    });
    await page.getByRole("button", { name: "Help and settings" }).click();
    await page.getByRole("menuitem", { name: "Feedback" }).click();
    const box = page.getByRole("textbox", { name: "Feedback" });
    // The dialog takes the keys at once: the menu that opened it does not take the focus back.
    await box.waitFor();
    await page.keyboard.type("  The run view is clear  ");
    expect(await box.inputValue()).toBe("  The run view is clear  ");
    expect(await page.getByRole("button", { name: /Send feedback/ }).textContent()).toBe("Send feedback Ctrl ↵");
    await box.press("Control+Enter");
    await expect.poll(() => page.getByRole("alertdialog").or(page.getByRole("dialog").last()).innerText()).toContain("Failed to submit feedback: No feedback endpoint is configured.");
    await page.getByRole("button", { name: "OK" }).click();
    expect(await box.inputValue()).toBe("  The run view is clear  ");
    failing = false;
    await page.getByRole("button", { name: /Send feedback/ }).click();
    await expect.poll(() => box.count()).toBe(0);
    expect(calls("submit_feedback").map((call) => call.args)).toEqual([
      { message: "The run view is clear", images: [] },
      { message: "The run view is clear", images: [] },
    ]);
  });

  it("shows the build's help addresses in the footer menu, and acts on the window's Help menu the same way", async () => {
    const { page, console } = await harness.open({
      handlers: {
        list_workspaces: () => LIST,
        app_open_url: () => null,
        app_help_links: () => ({ changelog: "https://example.com/changelog", community: "https://example.com/chat", contact: "help@example.com" }),
      },
    });
    await page.getByRole("button", { name: "Help and settings" }).click();
    await page.getByRole("menuitem", { name: "Changelog" }).click();
    await page.getByRole("button", { name: "Help and settings" }).click();
    await page.getByRole("menuitem", { name: "Join Discord" }).click();
    harness.server.emit("menu-help", "changelog");
    await expect.poll(() => calls("app_open_url").map((call) => call.args!.url)).toEqual([
      "https://example.com/changelog",
      "https://example.com/chat",
      "https://example.com/changelog",
    ]);
    // The window's Help > Feedback opens the dialog, with the build's contact line.
    harness.server.emit("menu-help", "feedback");
    await expect.poll(() => page.getByRole("dialog", { name: "Feedback" }).innerText()).toContain("You can also write to help@example.com.");
    expect(consoleErrors(console)).toEqual([]);
  });

  it("leaves out the help entries the build does not set", async () => {
    const { page } = await harness.open({ handlers: { list_workspaces: () => LIST } });
    await page.getByRole("button", { name: "Help and settings" }).click();
    await page.getByRole("menuitem", { name: "Feedback" }).waitFor();
    expect(await page.getByRole("menuitem").allInnerTexts()).toEqual(["Settings", "Feedback"].map((text) => expect.stringContaining(text)));
  });

  it.each([
    { name: "a hobby plan with an account service", service: "http://127.0.0.1:9", storage: WITH_ACCOUNT, plan: "hobby", shown: true },
    { name: "a pro plan", service: "http://127.0.0.1:9", storage: WITH_ACCOUNT, plan: "pro", shown: false },
    { name: "the local mode", service: null, storage: SIGNED_IN, plan: "hobby", shown: false },
  ])("offers Upgrade to Pro only for $name where it applies", async ({ service, storage, plan, shown }) => {
    const { page } = await harness.open({
      handlers: { list_workspaces: () => LIST, account_service_url: () => service, get_user_billing: () => ({ plan }), app_open_url: () => null },
      storage,
    });
    await page.getByRole("button", { name: "Help and settings" }).waitFor();
    await page.waitForTimeout(400);
    expect(await page.getByRole("button", { name: "Upgrade to Pro" }).count()).toBe(shown ? 1 : 0);
    if (!service) expect(calls("get_user_billing")).toEqual([]);
    if (!shown) return;
    await screenshot(page, "plan-button.png");
    await page.getByRole("button", { name: "Upgrade to Pro" }).click();
    await expect.poll(() => calls("app_open_url").map((call) => call.args!.url)).toEqual(["http://127.0.0.1:9/subscribe?desktop=true"]);
  });

  it("answers the menu's check with no update as up to date", async () => {
    const { page } = await harness.open({ handlers: { list_workspaces: () => LIST, app_check_update: () => null } });
    await page.locator('[data-connection="open"]').waitFor();
    harness.server.emit("updater-check", null);
    await expect.poll(() => page.getByRole("status", { name: "Update" }).innerText()).toContain("You’re up to date.");
  });

  it("mounts only the About page in the About window", async () => {
    const { page } = await harness.open({ path: "/?window=about", handlers: { app_version: () => "0.25.6" } });
    await expect.poll(() => page.locator("main").innerText()).toContain("Version: 0.25.6");
    expect(await page.getByRole("complementary", { name: "Sidebar" }).count()).toBe(0);
    expect(harness.server.calls.map((call) => call.command)).toEqual(["app_version"]);
  });
});
