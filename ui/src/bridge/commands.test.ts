import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "./commands";

const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) => new Response("null", { status: 200 }));

beforeAll(() => {
  window.__KORVANTH_TOKEN__ = "0".repeat(64);
});

beforeEach(() => {
  fetchMock.mockClear();
  vi.stubGlobal("fetch", fetchMock);
});

// What reached the wire: the command name and the parsed argument object (undefined: no body).
async function sent(call: () => Promise<unknown>) {
  await call();
  const [url, init] = fetchMock.mock.calls[0];
  const command = decodeURIComponent(url.slice(url.lastIndexOf("/") + 1));
  return { command, args: init?.body === undefined ? undefined : JSON.parse(init.body as string) };
}

describe("command wrappers send the backend's keys", () => {
  it.each([
    {
      name: "add_workspace without GitHub id or executable",
      call: () => commands.addWorkspace("/repo", undefined),
      command: "add_workspace",
      args: { path: "/repo", codex_bin: null, githubId: "", projectId: null },
    },
    {
      name: "add_workspace with both",
      call: () => commands.addWorkspace("/repo", "/opt/codex", "gh-1"),
      command: "add_workspace",
      args: { path: "/repo", codex_bin: "/opt/codex", githubId: "gh-1", projectId: null },
    },
    { name: "list_workspaces", call: () => commands.listWorkspaces(), command: "list_workspaces", args: { projectId: null } },
    {
      name: "get_github_app_install_url never sends a project",
      call: () => commands.getGithubAppInstallUrl(),
      command: "get_github_app_install_url",
      args: { projectId: null },
    },
    { name: "is_codex_cli_installed", call: () => commands.isCodexCliInstalled(), command: "is_codex_cli_installed", args: { codexBin: null } },
    {
      name: "send_user_message fills the fixed nulls",
      call: () => commands.sendUserMessage("w", "t", "hi", { accessMode: "current", planMode: false }),
      command: "send_user_message",
      args: {
        workspaceId: "w",
        threadId: "t",
        text: "hi",
        model: null,
        effort: null,
        accessMode: "current",
        images: null,
        collaborationMode: null,
        workspacePath: null,
        planMode: false,
      },
    },
    { name: "start_thread without plan mode", call: () => commands.startThread("w"), command: "start_thread", args: { workspaceId: "w", planMode: null } },
    {
      name: "respond_to_server_request wraps the decision",
      call: () => commands.respondToServerRequest("w", 7, "accept"),
      command: "respond_to_server_request",
      args: { workspaceId: "w", requestId: 7, result: { decision: "accept" } },
    },
    {
      name: "start_review without delivery leaves the key out",
      call: () => commands.startReview("w", "t", { type: "uncommittedChanges" }),
      command: "start_review",
      args: { workspaceId: "w", threadId: "t", target: { type: "uncommittedChanges" } },
    },
    {
      name: "start_review with delivery",
      call: () => commands.startReview("w", "t", { type: "custom", instructions: "x" }, "inline"),
      command: "start_review",
      args: { workspaceId: "w", threadId: "t", target: { type: "custom", instructions: "x" }, delivery: "inline" },
    },
    {
      name: "save_image_to_cache sends bytes as numbers",
      call: () => commands.saveImageToCache(new Uint8Array([0, 127, 255]), "image/png"),
      command: "save_image_to_cache",
      args: { imageData: [0, 127, 255], mimeType: "image/png", originalFilename: null },
    },
    {
      name: "db_session_messages_replace sends the items as JSON text",
      call: () => commands.dbSessionMessagesReplace("s", [{ sortIndex: 0, itemId: "i", kind: "message", payloadJson: { a: 1 } }]),
      command: "db_session_messages_replace",
      args: { sessionId: "s", itemsJson: '[{"sortIndex":0,"itemId":"i","kind":"message","payloadJson":{"a":1}}]' },
    },
    {
      name: "db_session_messages_update sends the changed items as JSON text with both counts",
      call: () => commands.dbSessionMessagesUpdate("s", { items: [{ sortIndex: 4, itemId: "i", kind: "message", payloadJson: { a: 1 } }], count: 5, storedCount: 4 }),
      command: "db_session_messages_update",
      args: { sessionId: "s", itemsJson: '[{"sortIndex":4,"itemId":"i","kind":"message","payloadJson":{"a":1}}]', count: 5, storedCount: 4 },
    },
    {
      name: "db_task_create defaults handoff to true",
      call: () => commands.dbTaskCreate({ title: "T" }),
      command: "db_task_create",
      args: { title: "T", prompt: null, environment: null, repoName: null, handoff: true },
    },
    {
      name: "db_task_create keeps an explicit false handoff",
      call: () => commands.dbTaskCreate({ title: "T", handoff: false }),
      command: "db_task_create",
      args: { title: "T", prompt: null, environment: null, repoName: null, handoff: false },
    },
    {
      name: "db_branch_ensure nulls the optional three",
      call: () => commands.dbBranchEnsure({ workspaceId: "w", path: "/p", repoName: "r" }),
      command: "db_branch_ensure",
      args: { workspaceId: "w", path: "/p", repoName: "r", branchName: null, workspaceKind: null, parentWorkspaceId: null },
    },
    {
      name: "db_session_update_stats keeps a zero and nulls the rest",
      call: () => commands.dbSessionUpdateStats("s", { inTokens: 0 }),
      command: "db_session_update_stats",
      args: { sessionId: "s", inTokens: 0, outTokens: null, cacheReadTokens: null, duration: null },
    },
    {
      name: "db_task_repo_update_automation nulls the last four",
      call: () => commands.dbTaskRepoUpdateAutomation({ taskId: "t", repoId: "r", automationStatus: "idle" }),
      command: "db_task_repo_update_automation",
      args: { taskId: "t", repoId: "r", automationStatus: "idle", prNumber: null, prUrl: null, prStatus: null, lastError: null },
    },
    {
      name: "task_supervisor_turn defaults interrupted to false",
      call: () => commands.taskSupervisorTurn({ repoId: "r", taskId: "t", workspaceId: "w", userPrompt: "go" }),
      command: "task_supervisor_turn",
      args: { repoId: "r", taskId: "t", workspaceId: "w", userPrompt: "go", modelOutput: null, interrupted: false, images: null },
    },
    { name: "get_git_log defaults to 40", call: () => commands.getGitLog("w"), command: "get_git_log", args: { workspaceId: "w", limit: 40 } },
    {
      name: "get_workspace_pull_request defaults refresh to false",
      call: () => commands.getWorkspacePullRequest("w"),
      command: "get_workspace_pull_request",
      args: { workspaceId: "w", refresh: false },
    },
    {
      name: "merge_github_pull_request defaults to merge",
      call: () => commands.mergeGithubPullRequest("w"),
      command: "merge_github_pull_request",
      args: { workspaceId: "w", mergeMethod: "merge" },
    },
    {
      name: "create_pull_request_with_details leaves out base and draft",
      call: () => commands.createPullRequestWithDetails("w", "T", "D"),
      command: "create_pull_request_with_details",
      args: { workspaceId: "w", title: "T", description: "D" },
    },
    {
      name: "create_pull_request_with_details with base and a false draft",
      call: () => commands.createPullRequestWithDetails("w", "T", "D", { baseBranch: "main", draft: false }),
      command: "create_pull_request_with_details",
      args: { workspaceId: "w", title: "T", description: "D", baseBranch: "main", draft: false },
    },
    { name: "dictation_model_status without a model", call: () => commands.dictationModelStatus(), command: "dictation_model_status", args: {} },
    { name: "dictation_model_status with a model", call: () => commands.dictationModelStatus("base"), command: "dictation_model_status", args: { modelId: "base" } },
    { name: "start_cloud_run wraps the payload", call: () => commands.startCloudRun({ taskId: "t" }), command: "start_cloud_run", args: { payload: { taskId: "t" } } },
    { name: "set_codex_api_key clears with null", call: () => commands.setCodexApiKey(undefined), command: "set_codex_api_key", args: { apiKey: null } },
  ])("$name", async ({ call, command, args }) => {
    const wire = await sent(call);
    expect(wire.command).toBe(command);
    expect(wire.args).toStrictEqual(args);
  });

  it.each([
    commands.getAppSettings,
    commands.getUserBilling,
    commands.refreshKorvanthSession,
    commands.dbTaskListCloud,
    commands.getUserName,
    commands.isGhCliInstalled,
    commands.isClaudeCodeCliInstalled,
    commands.listGithubAppInstallations,
    commands.isGithubAppInstalled,
    commands.getCodexApiKeyStatus,
    commands.getClaudeCodeApiKeyStatus,
    commands.authHasRefreshToken,
    commands.dictationStop,
    commands.dictationCancel,
  ])("%o sends no argument object", async (call) => {
    expect((await sent(() => call())).args).toBeUndefined();
  });

  it("hands a command's error text to the caller unchanged", async () => {
    fetchMock.mockResolvedValueOnce(new Response("Branch name is required.", { status: 400 }));
    await expect(commands.addWorktree("p", " ")).rejects.toBe("Branch name is required.");
  });
});

describe("the list of command names", () => {
  it("is sorted and names each command once", () => {
    expect([...commands.commandNames].sort()).toEqual([...commands.commandNames]);
    expect(new Set(commands.commandNames).size).toBe(commands.commandNames.length);
  });
});

describe("gitStatusWithFiles", () => {
  const file = (path: string, status: string, additions: number, deletions: number, linesUnknown?: boolean) =>
    linesUnknown ? { path, status, additions, deletions, linesUnknown } : { path, status, additions, deletions };
  type Section = "stagedFiles" | "unstagedFiles" | "committedFiles" | "pushedFiles";
  const answer = (sections: Partial<Record<Section, ReturnType<typeof file>[]>>) => {
    const lists = { stagedFiles: [], unstagedFiles: [], committedFiles: [], pushedFiles: [], ...sections };
    return { branchName: "main", totalAdditions: 0, totalDeletions: 0, ...lists };
  };
  it.each([
    ["nothing changed", answer({}), []],
    ["an untracked file, once", answer({ unstagedFiles: [file("new.txt", "A", 3, 0)] }), [file("new.txt", "A", 3, 0)]],
    [
      "staged then edited: the unstaged letter, both sides' lines",
      answer({ stagedFiles: [file("a", "A", 3, 1)], unstagedFiles: [file("a", "M", 4, 2)] }),
      [file("a", "M", 7, 3)],
    ],
    [
      "committed and pushed: the pushed lines are left out",
      answer({ committedFiles: [file("a", "M", 1, 0)], pushedFiles: [file("a", "M", 2, 0), file("c", "D", 5, 0)] }),
      [file("a", "M", 1, 0), file("c", "D", 5, 0)],
    ],
    [
      "an uncounted side marks the file",
      answer({ stagedFiles: [file("a", "A", 1, 0)], unstagedFiles: [file("b", "A", 0, 0, true)] }),
      [file("b", "A", 0, 0, true), file("a", "A", 1, 0)],
    ],
  ])("%s", (_name, given, files) => {
    const shown = commands.gitStatusWithFiles(given);
    expect(shown.files).toEqual(files);
    expect(shown.unstagedFiles).toBe(given.unstagedFiles);
  });

  it("reads a missing answer as no files", () => {
    expect(commands.gitStatusWithFiles(null).files).toEqual([]);
  });
});
