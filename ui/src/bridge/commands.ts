// One small function per backend command the page uses. Each fixes the command's name and the exact
// keys of its argument object. Optional values the caller does not have are sent as explicit null,
// except where a key is documented below as left out. Rejections reach the caller unchanged.

import { invoke, type InvokeOptions } from "./transport";
import type {
  AccessMode,
  AgentResponse,
  ApiKeyStatus,
  AppSettings,
  BranchPullRequestInfo,
  CloudTaskRow,
  CustomPromptEntry,
  DictationModelStatus,
  GitFileDiff,
  GitHubAppInstallation,
  GitLogResponse,
  GitFileStatus,
  GitStatus,
  GitStatusAnswer,
  ItemEnvelope,
  JsonObject,
  ScratchpadBranchInfo,
  SessionStats,
  TaskSupervisorState,
  WorkspaceInfo,
  WorkspacePushedTotals,
  WorkspaceSettings,
} from "./types";

// Every command the backend serves, by name. The backend's test pins this list against its own registry.
export const commandNames = [
  "account_rate_limits",
  "account_service_url",
  "add_clone",
  "add_workspace",
  "add_worktree",
  "app_check_update",
  "app_help_links",
  "app_notices",
  "app_open_url",
  "app_pick_folder",
  "app_pick_images",
  "app_read_image",
  "app_restart",
  "app_reveal_path",
  "app_version",
  "apply_worktree_changes",
  "archive_thread",
  "auth_delete_refresh_token",
  "auth_get_refresh_token",
  "auth_has_refresh_token",
  "auth_store_refresh_token",
  "check_worktree_removal",
  "checkout_git_branch",
  "codex_doctor",
  "collaboration_mode_list",
  "commit_git",
  "connect_workspace",
  "create_git_branch",
  "create_github_pull_request",
  "create_pull_request_with_details",
  "db_branch_ensure",
  "db_branch_history",
  "db_session_create",
  "db_session_get_stats",
  "db_session_list",
  "db_session_message_append",
  "db_session_messages",
  "db_session_messages_replace",
  "db_session_messages_update",
  "db_session_update_stats",
  "db_task_attach_primary_branch",
  "db_task_attach_repo",
  "db_task_create",
  "db_task_get",
  "db_task_get_by_workspace",
  "db_task_get_prompt",
  "db_task_get_supervisor_state",
  "db_task_list_cloud",
  "db_task_list_repos",
  "db_task_list_sessions",
  "db_task_messages",
  "db_task_messages_replace",
  "db_task_repo_update_agent_status",
  "db_task_repo_update_automation",
  "db_task_titles_for_workspaces",
  "db_task_update_handoff",
  "db_task_update_status",
  "db_task_update_supervisor_state",
  "db_user_get",
  "db_user_upsert",
  "dictation_cancel",
  "dictation_cancel_download",
  "dictation_download_model",
  "dictation_model_status",
  "dictation_remove_model",
  "dictation_start",
  "dictation_stop",
  "discard_unstaged_git_file",
  "exchange_github_code",
  "generate_branch_task",
  "generate_commit_message",
  "generate_pull_request_details",
  "get_app_settings",
  "get_claude_code_api_key_status",
  "get_codex_api_key_status",
  "get_gh_cli_github_profile",
  "get_git_commit_diff",
  "get_git_diffs",
  "get_git_log",
  "get_git_remote",
  "get_git_status",
  "get_github_app_install_url",
  "get_github_issues",
  "get_github_pull_request_comments",
  "get_github_pull_request_diff",
  "get_github_pull_requests",
  "get_pull_request_readiness",
  "get_repo_setup_key_for_workspace",
  "get_user_billing",
  "get_user_name",
  "get_workspace_pull_request",
  "get_workspaces_pushed_totals",
  "is_claude_code_cli_installed",
  "is_codex_cli_installed",
  "is_gh_cli_installed",
  "is_github_app_installed",
  "list_git_branches",
  "list_git_roots",
  "list_github_app_installations",
  "list_threads",
  "list_workspace_files",
  "list_workspaces",
  "load_cloud_run_events",
  "local_usage_snapshot",
  "mark_branch_merged",
  "merge_github_pull_request",
  "model_list",
  "open_settings_window",
  "open_workspace_in",
  "page_storage_load",
  "page_storage_save",
  "prompts_create",
  "prompts_delete",
  "prompts_global_dir",
  "prompts_list",
  "prompts_move",
  "prompts_update",
  "prompts_workspace_dir",
  "pull_git",
  "push_git",
  "read_workspace_file",
  "refresh_korvanth_session",
  "remember_approval_rule",
  "remove_workspace",
  "remove_worktree",
  "rename_workspace",
  "rename_worktree",
  "rename_worktree_upstream",
  "respond_to_server_request",
  "resume_thread",
  "revert_git_all",
  "revert_git_file",
  "save_image_to_cache",
  "scratchpad_read",
  "scratchpad_resolve_branch",
  "scratchpad_write",
  "send_cloud_run_follow_up",
  "send_user_message",
  "set_claude_code_api_key",
  "set_codex_api_key",
  "sidecar_rpc",
  "sidecar_start",
  "sidecar_status",
  "sidecar_stop",
  "skills_list",
  "stage_git_all",
  "stage_git_file",
  "start_auth_flow",
  "start_cloud_run",
  "start_review",
  "start_thread",
  "submit_feedback",
  "sync_git",
  "task_supervisor_review_comments",
  "task_supervisor_turn",
  "task_supervisor_user_verifications",
  "terminal_close",
  "terminal_open",
  "terminal_read_output",
  "terminal_resize",
  "terminal_write",
  "turn_interrupt",
  "unstage_git_file",
  "update_app_settings",
  "update_workspace_codex_bin",
  "update_workspace_settings",
  "watch_cloud_run",
] as const;
export type CommandName = (typeof commandNames)[number];

type Opt<T> = T | null | undefined;

const orNull = <T>(value: Opt<T>): T | null => (value === undefined ? null : value);

// ---- Workspaces, worktrees, files and terminals ----

export function listWorkspaces() {
  return invoke<WorkspaceInfo[]>("list_workspaces", { projectId: null });
}

// The Codex executable travels under the snake_case key "codex_bin".
export function addWorkspace(path: string, codexBin: Opt<string>, githubId?: Opt<string>) {
  return invoke<WorkspaceInfo>("add_workspace", {
    path,
    codex_bin: orNull(codexBin),
    githubId: githubId ?? "",
    projectId: null,
  });
}

export function addWorktree(parentId: string, branch: string) {
  return invoke<WorkspaceInfo>("add_worktree", { parentId, branch });
}

// `force` deletes uncommitted work; the page sends it only after the user agreed to the named loss.
export function removeWorkspace(id: string, force = false) {
  return invoke<null>("remove_workspace", { id, force });
}

export function removeWorktree(id: string, force = false) {
  return invoke<null>("remove_worktree", { id, force });
}

// What removing a worktree (or a repository's worktrees) would lose.
export interface WorktreeRemovalCheck {
  branch: string;
  changedFiles: number;
  changedPaths: string[];
  unreachableCommits: number;
  unpushedCommits: number;
}

export function checkWorktreeRemoval(id: string) {
  return invoke<WorktreeRemovalCheck>("check_worktree_removal", { id });
}

export function renameWorktree(id: string, branch: string) {
  return invoke<WorkspaceInfo>("rename_worktree", { id, branch });
}

export function updateWorkspaceSettings(id: string, settings: WorkspaceSettings) {
  return invoke<WorkspaceInfo>("update_workspace_settings", { id, settings });
}

export function readWorkspaceFile(workspaceId: string, path: string) {
  return invoke<{ content: string; path: string }>("read_workspace_file", { workspaceId, path });
}

export function listWorkspaceFiles(workspaceId: string) {
  return invoke<string[]>("list_workspace_files", { workspaceId });
}

export function openWorkspaceIn(path: string, app: string) {
  return invoke<null>("open_workspace_in", { path, app });
}

export function getRepoSetupKeyForWorkspace(workspaceId: string) {
  return invoke<string>("get_repo_setup_key_for_workspace", { workspaceId });
}

// The image's bytes travel as a JSON array of numbers 0 to 255.
export function saveImageToCache(imageData: Uint8Array | number[], mimeType: string, originalFilename?: Opt<string>) {
  return invoke<string>("save_image_to_cache", {
    imageData: Array.from(imageData),
    mimeType,
    originalFilename: orNull(originalFilename),
  });
}

export function scratchpadResolveBranch(workspaceId: string) {
  return invoke<ScratchpadBranchInfo>("scratchpad_resolve_branch", { workspaceId });
}

export function scratchpadRead(branchId: string) {
  return invoke<string>("scratchpad_read", { branchId });
}

export function scratchpadWrite(branchId: string, content: string, invokeOptions?: InvokeOptions) {
  return invoke<null>("scratchpad_write", { branchId, content }, invokeOptions);
}

export function terminalOpen(workspaceId: string, terminalId: string, cols: number, rows: number) {
  return invoke<null>("terminal_open", { workspaceId, terminalId, cols, rows });
}

export function terminalWrite(workspaceId: string, terminalId: string, data: string) {
  return invoke<null>("terminal_write", { workspaceId, terminalId, data });
}

export function terminalClose(workspaceId: string, terminalId: string) {
  return invoke<null>("terminal_close", { workspaceId, terminalId });
}

// The shell's newest output as the backend keeps it (the same window the page keeps).
export function terminalReadOutput(workspaceId: string, terminalId: string) {
  return invoke<string>("terminal_read_output", { workspaceId, terminalId });
}

export function terminalResize(workspaceId: string, terminalId: string, cols: number, rows: number) {
  return invoke<null>("terminal_resize", { workspaceId, terminalId, cols, rows });
}

// ---- Settings and API keys ----

export function getAppSettings() {
  return invoke<AppSettings>("get_app_settings");
}

export function updateAppSettings(settings: AppSettings) {
  return invoke<AppSettings>("update_app_settings", { settings });
}

export function getCodexApiKeyStatus() {
  return invoke<ApiKeyStatus>("get_codex_api_key_status");
}

export function setCodexApiKey(apiKey: Opt<string>) {
  return invoke<ApiKeyStatus>("set_codex_api_key", { apiKey: orNull(apiKey) });
}

export function getClaudeCodeApiKeyStatus() {
  return invoke<ApiKeyStatus>("get_claude_code_api_key_status");
}

export function setClaudeCodeApiKey(apiKey: Opt<string>) {
  return invoke<ApiKeyStatus>("set_claude_code_api_key", { apiKey: orNull(apiKey) });
}

// ---- Agents: installation probes, threads and turns ----

// The backend resolves the executable itself.
export function isCodexCliInstalled() {
  return invoke<boolean>("is_codex_cli_installed", { codexBin: null });
}

export function isClaudeCodeCliInstalled() {
  return invoke<boolean>("is_claude_code_cli_installed");
}

export function startThread(workspaceId: string, planMode?: Opt<boolean>) {
  return invoke<AgentResponse>("start_thread", { workspaceId, planMode: orNull(planMode) });
}

export function resumeThread(workspaceId: string, threadId: string) {
  return invoke<AgentResponse>("resume_thread", { workspaceId, threadId });
}

export function listThreads(workspaceId: string, cursor: Opt<string>, limit: number) {
  return invoke<AgentResponse>("list_threads", { workspaceId, cursor: orNull(cursor), limit });
}

export function archiveThread(workspaceId: string, threadId: string) {
  return invoke<AgentResponse>("archive_thread", { workspaceId, threadId });
}

export interface SendUserMessageOptions {
  model?: Opt<string>;
  accessMode?: Opt<AccessMode>;
  images?: Opt<string[]>;
  workspacePath?: Opt<string>;
  planMode?: Opt<boolean>;
}

// Reasoning effort and collaboration mode are always left to the backend (sent as null).
export function sendUserMessage(workspaceId: string, threadId: string, text: string, options: SendUserMessageOptions = {}) {
  return invoke<AgentResponse>("send_user_message", {
    workspaceId,
    threadId,
    text,
    model: orNull(options.model),
    effort: null,
    accessMode: orNull(options.accessMode),
    images: orNull(options.images),
    collaborationMode: null,
    workspacePath: orNull(options.workspacePath),
    planMode: orNull(options.planMode),
  });
}

export function turnInterrupt(workspaceId: string, threadId: string, turnId: string) {
  return invoke<AgentResponse>("turn_interrupt", { workspaceId, threadId, turnId });
}

export type ReviewTarget =
  | { type: "uncommittedChanges" }
  | { type: "baseBranch"; branch: string }
  | { type: "commit"; sha: string; title?: string }
  | { type: "custom"; instructions: string };

// Without a delivery the key is left out.
export function startReview(workspaceId: string, threadId: string, target: ReviewTarget, delivery?: Opt<string>) {
  const args: JsonObject = { workspaceId, threadId, target };
  if (delivery != null) args.delivery = delivery;
  return invoke<AgentResponse>("start_review", args);
}

// The caller gives only the decision.
export function respondToServerRequest(workspaceId: string, requestId: number, decision: "accept" | "decline") {
  return invoke<null>("respond_to_server_request", { workspaceId, requestId, result: { decision } });
}

export function rememberApprovalRule(workspaceId: string, command: string[]) {
  return invoke<{ ok: boolean; rulesPath: string }>("remember_approval_rule", { workspaceId, command });
}

export function accountRateLimits(workspaceId: string) {
  return invoke<AgentResponse>("account_rate_limits", { workspaceId });
}

export function modelList(workspaceId: string) {
  return invoke<AgentResponse>("model_list", { workspaceId });
}

export function skillsList(workspaceId: string) {
  return invoke<AgentResponse>("skills_list", { workspaceId });
}

export function promptsList(workspaceId: string) {
  return invoke<CustomPromptEntry[]>("prompts_list", { workspaceId });
}

// ---- Local git ----

// The status answer lists each file once per section; `files` holds each path once: the letter of its first
// entry in the order unstaged, staged, committed, pushed, and the lines of its entries that are not pushed
// (its pushed lines when it has no other), so that the files add up to the totals.
export function gitStatusWithFiles(answer: GitStatusAnswer | null): GitStatus {
  answer ??= {} as GitStatusAnswer;
  const byPath = new Map<string, GitFileStatus>();
  const sections = [answer.unstagedFiles, answer.stagedFiles, answer.committedFiles, answer.pushedFiles];
  sections.forEach((list, index) => {
    const pushed = index === sections.length - 1;
    for (const entry of Array.isArray(list) ? list : []) {
      const seen = byPath.get(entry.path);
      if (!seen) byPath.set(entry.path, { ...entry });
      else if (!pushed) {
        seen.additions += entry.additions;
        seen.deletions += entry.deletions;
        if (entry.linesUnknown) seen.linesUnknown = true;
      }
    }
  });
  return { ...answer, files: [...byPath.values()] };
}

export async function getGitStatus(workspaceId: string): Promise<GitStatus> {
  return gitStatusWithFiles(await invoke<GitStatusAnswer>("get_git_status", { workspaceId }));
}

export function getWorkspacesPushedTotals(workspaceIds: string[]) {
  return invoke<WorkspacePushedTotals[]>("get_workspaces_pushed_totals", { workspaceIds });
}

export function getGitDiffs(workspaceId: string) {
  return invoke<GitFileDiff[]>("get_git_diffs", { workspaceId });
}

export function getGitLog(workspaceId: string, limit?: Opt<number>) {
  return invoke<GitLogResponse>("get_git_log", { workspaceId, limit: limit ?? 40 });
}

export function getGitRemote(workspaceId: string) {
  return invoke<string | null>("get_git_remote", { workspaceId });
}

export function listGitBranches(workspaceId: string) {
  return invoke<{ branches: Array<{ name: string; last_commit: number }> }>("list_git_branches", { workspaceId });
}

export function listGitRoots(workspaceId: string, depth: number) {
  return invoke<string[]>("list_git_roots", { workspaceId, depth });
}

export function stageGitFile(workspaceId: string, path: string) {
  return invoke<null>("stage_git_file", { workspaceId, path });
}

export function stageGitAll(workspaceId: string) {
  return invoke<null>("stage_git_all", { workspaceId });
}

export function unstageGitFile(workspaceId: string, path: string) {
  return invoke<null>("unstage_git_file", { workspaceId, path });
}

export function discardUnstagedGitFile(workspaceId: string, path: string) {
  return invoke<null>("discard_unstaged_git_file", { workspaceId, path });
}

export function revertGitFile(workspaceId: string, path: string) {
  return invoke<null>("revert_git_file", { workspaceId, path });
}

export function commitGit(workspaceId: string, message: string) {
  return invoke<string>("commit_git", { workspaceId, message });
}

export function pushGit(workspaceId: string) {
  return invoke<null>("push_git", { workspaceId });
}

// ---- GitHub, pull requests and generated texts ----

export function getUserName() {
  return invoke<string>("get_user_name");
}

// The backend posts the feedback to its feedback endpoint; the page makes no cross-origin call.
export function submitFeedback(message: string, images: string[]) {
  return invoke<null>("submit_feedback", { message, images });
}

export function isGhCliInstalled() {
  return invoke<boolean>("is_gh_cli_installed");
}

export function getGithubPullRequestDiff(workspaceId: string, prNumber: number) {
  return invoke<Array<{ path: string; status: string; diff: string }>>("get_github_pull_request_diff", {
    workspaceId,
    prNumber,
  });
}

export function getGithubPullRequestComments(workspaceId: string, prNumber: number) {
  return invoke<JsonObject[]>("get_github_pull_request_comments", { workspaceId, prNumber });
}

export function getWorkspacePullRequest(workspaceId: string, refresh?: Opt<boolean>) {
  return invoke<BranchPullRequestInfo>("get_workspace_pull_request", { workspaceId, refresh: refresh ?? false });
}

export function getPullRequestReadiness(workspaceId: string) {
  return invoke<{ needsPush: boolean; hasShippableCommits: boolean; baseBranch?: string | null; noBase?: string | null }>("get_pull_request_readiness", { workspaceId });
}

export function generateBranchTask(prompt: string) {
  return invoke<{ branchName: string; taskTitle: string }>("generate_branch_task", { prompt });
}

export function generateCommitMessage(workspaceId: string) {
  return invoke<string>("generate_commit_message", { workspaceId });
}

export function generatePullRequestDetails(workspaceId: string, sessionId: Opt<string>) {
  return invoke<{ title: string; description: string }>("generate_pull_request_details", {
    workspaceId,
    sessionId: orNull(sessionId),
  });
}

// Base branch and draft are left out when the caller gives none.
export function createPullRequestWithDetails(
  workspaceId: string,
  title: string,
  description: string,
  options: { baseBranch?: Opt<string>; draft?: Opt<boolean> } = {},
) {
  const args: JsonObject = { workspaceId, title, description };
  if (options.baseBranch != null) args.baseBranch = options.baseBranch;
  if (options.draft != null) args.draft = options.draft;
  return invoke<BranchPullRequestInfo>("create_pull_request_with_details", args);
}

export function mergeGithubPullRequest(workspaceId: string, mergeMethod?: Opt<"merge" | "squash" | "rebase">) {
  return invoke<BranchPullRequestInfo>("merge_github_pull_request", {
    workspaceId,
    mergeMethod: mergeMethod ?? "merge",
  });
}

export function markBranchMerged(workspaceId: string) {
  return invoke<BranchPullRequestInfo>("mark_branch_merged", { workspaceId });
}

// ---- Account, GitHub App and cloud services ----

export function authStoreRefreshToken(refreshToken: string) {
  return invoke<null>("auth_store_refresh_token", { refreshToken });
}

// The account service's base address, or null when none is configured (the local mode).
export function accountServiceUrl() {
  return invoke<string | null>("account_service_url");
}

// Whether a refresh token is stored; the token itself never reaches the page.
export function authHasRefreshToken() {
  return invoke<boolean>("auth_has_refresh_token");
}

export function refreshKorvanthSession() {
  return invoke<{ user: JsonObject; plan: string | null }>("refresh_korvanth_session");
}

export function getUserBilling() {
  return invoke<{ plan: "pro" | "hobby" }>("get_user_billing");
}

export function listGithubAppInstallations() {
  return invoke<GitHubAppInstallation[]>("list_github_app_installations");
}

export function isGithubAppInstalled() {
  return invoke<boolean>("is_github_app_installed");
}

// The backend chooses the project; the page never sends one.
export function getGithubAppInstallUrl() {
  return invoke<string>("get_github_app_install_url", { projectId: null });
}

export function taskSupervisorTurn(args: {
  repoId: string;
  taskId: string;
  workspaceId: Opt<string>;
  userPrompt?: Opt<string>;
  modelOutput?: Opt<string>;
  interrupted?: Opt<boolean>;
  images?: Opt<string[]>;
}) {
  return invoke<JsonObject>("task_supervisor_turn", {
    repoId: args.repoId,
    taskId: args.taskId,
    workspaceId: orNull(args.workspaceId),
    userPrompt: orNull(args.userPrompt),
    modelOutput: orNull(args.modelOutput),
    interrupted: args.interrupted ?? false,
    images: orNull(args.images),
  });
}

export function taskSupervisorUserVerifications(repoId: string, taskId: string, verifications: string[]) {
  return invoke<null>("task_supervisor_user_verifications", { repoId, taskId, verifications });
}

export function taskSupervisorReviewComments(
  repoId: string,
  taskId: string,
  comments: Array<{ path: string; line: number; body: string }>,
) {
  return invoke<{ comments: JsonObject[] }>("task_supervisor_review_comments", { repoId, taskId, comments });
}

export function startCloudRun(payload: JsonObject) {
  return invoke<JsonObject>("start_cloud_run", { payload });
}

export function watchCloudRun(taskId: string) {
  return invoke<null>("watch_cloud_run", { taskId });
}

export function loadCloudRunEvents(taskId: string) {
  return invoke<JsonObject[]>("load_cloud_run_events", { taskId });
}

export function sendCloudRunFollowUp(taskId: string, prompt: string) {
  return invoke<null>("send_cloud_run_follow_up", { taskId, prompt });
}

// ---- Local database: users, branches, sessions and tasks ----

export function dbUserUpsert(userId: string) {
  return invoke<null>("db_user_upsert", { userId });
}

export function dbBranchEnsure(args: {
  workspaceId: string;
  path: string;
  repoName: string;
  branchName?: Opt<string>;
  workspaceKind?: Opt<string>;
  parentWorkspaceId?: Opt<string>;
}) {
  return invoke<string>("db_branch_ensure", {
    workspaceId: args.workspaceId,
    path: args.path,
    repoName: args.repoName,
    branchName: orNull(args.branchName),
    workspaceKind: orNull(args.workspaceKind),
    parentWorkspaceId: orNull(args.parentWorkspaceId),
  });
}

export function dbBranchHistory(workspaceId: string) {
  return invoke<JsonObject>("db_branch_history", { workspaceId });
}

export function dbSessionCreate(
  args: {
    branchId: string;
    sessionId: string;
    title?: Opt<string>;
    codingAgent?: Opt<string>;
    model?: Opt<string>;
  },
  options?: InvokeOptions,
) {
  return invoke<null>(
    "db_session_create",
    {
      branchId: args.branchId,
      sessionId: args.sessionId,
      title: orNull(args.title),
      codingAgent: orNull(args.codingAgent),
      model: orNull(args.model),
    },
    options,
  );
}

export function dbSessionMessages(sessionId: string) {
  return invoke<ItemEnvelope[]>("db_session_messages", { sessionId });
}

// The item list travels as one JSON text, not as a nested array.
export function dbSessionMessagesReplace(sessionId: string, items: ItemEnvelope[], options?: InvokeOptions) {
  return invoke<null>("db_session_messages_replace", { sessionId, itemsJson: JSON.stringify(items) }, options);
}

// The items that changed since the last save, each with its position as sortIndex: `count` is the thread's
// length now, `storedCount` the length the last save stored (the backend refuses changes made against
// another stored thread).
export function dbSessionMessagesUpdate(
  sessionId: string,
  changes: { items: ItemEnvelope[]; count: number; storedCount: number },
  options?: InvokeOptions,
) {
  return invoke<null>(
    "db_session_messages_update",
    { sessionId, itemsJson: JSON.stringify(changes.items), count: changes.count, storedCount: changes.storedCount },
    options,
  );
}

export function dbSessionUpdateStats(
  sessionId: string,
  stats: { inTokens?: Opt<number>; outTokens?: Opt<number>; cacheReadTokens?: Opt<number>; duration?: Opt<number> },
) {
  return invoke<null>("db_session_update_stats", {
    sessionId,
    inTokens: orNull(stats.inTokens),
    outTokens: orNull(stats.outTokens),
    cacheReadTokens: orNull(stats.cacheReadTokens),
    duration: orNull(stats.duration),
  });
}

export function dbSessionGetStats(sessionId: string) {
  return invoke<SessionStats | null>("db_session_get_stats", { sessionId });
}

export function dbTaskCreate(args: {
  title: string;
  prompt?: Opt<string>;
  environment?: Opt<string>;
  repoName?: Opt<string>;
  handoff?: Opt<boolean>;
}) {
  return invoke<JsonObject & { id: string }>("db_task_create", {
    title: args.title,
    prompt: orNull(args.prompt),
    environment: orNull(args.environment),
    repoName: orNull(args.repoName),
    handoff: args.handoff ?? true,
  });
}

export function dbTaskUpdateStatus(taskId: string, status: string) {
  return invoke<null>("db_task_update_status", { taskId, status });
}

export function dbTaskAttachPrimaryBranch(taskId: string, workspaceId: string, sessionId: string, branchId: string) {
  return invoke<null>("db_task_attach_primary_branch", { taskId, workspaceId, sessionId, branchId });
}

export function dbTaskGetByWorkspace(workspaceId: string) {
  return invoke<JsonObject | null>("db_task_get_by_workspace", { workspaceId });
}

export function dbTaskGetSupervisorState(taskId: string) {
  return invoke<TaskSupervisorState | null>("db_task_get_supervisor_state", { taskId });
}

export function dbTaskUpdateSupervisorState(taskId: string, supervisorState: TaskSupervisorState) {
  return invoke<null>("db_task_update_supervisor_state", { taskId, supervisorState });
}

export function dbTaskRepoUpdateAgentStatus(taskId: string, repoId: string, agentStatus: string) {
  return invoke<null>("db_task_repo_update_agent_status", { taskId, repoId, agentStatus });
}

export function dbTaskRepoUpdateAutomation(args: {
  taskId: string;
  repoId: string;
  automationStatus: string;
  prNumber?: Opt<number>;
  prUrl?: Opt<string>;
  prStatus?: Opt<string>;
  lastError?: Opt<string>;
}) {
  return invoke<null>("db_task_repo_update_automation", {
    taskId: args.taskId,
    repoId: args.repoId,
    automationStatus: args.automationStatus,
    prNumber: orNull(args.prNumber),
    prUrl: orNull(args.prUrl),
    prStatus: orNull(args.prStatus),
    lastError: orNull(args.lastError),
  });
}

export function dbTaskUpdateHandoff(taskId: string, handoff: boolean) {
  return invoke<null>("db_task_update_handoff", { taskId, handoff });
}

export function dbTaskTitlesForWorkspaces(workspaceIds: string[]) {
  return invoke<Array<{ workspaceId: string; title: string; createdAt: string }>>("db_task_titles_for_workspaces", {
    workspaceIds,
  });
}

export function dbTaskListCloud() {
  return invoke<CloudTaskRow[]>("db_task_list_cloud");
}

export function dbTaskGetPrompt(taskId: string) {
  return invoke<string | null>("db_task_get_prompt", { taskId });
}

// ---- Dictation ----

// Without a model the argument object is empty: the backend takes the selected model.
export function dictationModelStatus(modelId?: Opt<string>) {
  return invoke<DictationModelStatus>("dictation_model_status", modelId != null ? { modelId } : {});
}

export function dictationDownloadModel(modelId?: Opt<string>) {
  return invoke<DictationModelStatus>("dictation_download_model", modelId != null ? { modelId } : {});
}

export function dictationCancelDownload(modelId?: Opt<string>) {
  return invoke<DictationModelStatus>("dictation_cancel_download", modelId != null ? { modelId } : {});
}

export function dictationRemoveModel(modelId?: Opt<string>) {
  return invoke<DictationModelStatus>("dictation_remove_model", modelId != null ? { modelId } : {});
}

export function dictationStart(preferredLanguage?: Opt<string>) {
  return invoke<null>("dictation_start", { preferredLanguage: orNull(preferredLanguage) });
}

export function dictationStop() {
  return invoke<null>("dictation_stop");
}

export function dictationCancel() {
  return invoke<null>("dictation_cancel");
}
