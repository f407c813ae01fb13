// Records the backend hands to the page, as far as the page reads them. Agent-server answers stay
// loosely typed: their readers (result first, top level second; camelCase then snake_case) live with
// the views that use them.

export type JsonObject = Record<string, unknown>;

// A whole agent-server response message ({id, result} or {id, error}).
export type AgentResponse = JsonObject;

export type AgentProvider = "codex" | "claude" | "opencode";
export type AccessMode = "read-only" | "current" | "full-access";

export interface BranchSetupCommand {
  command: string;
}

export interface RepoBranchSetup {
  onWorktreeCreate: BranchSetupCommand[];
}

export interface AppSettings {
  codexBin: string | null;
  preferredCodingAgent: AgentProvider | null;
  defaultAccessMode: string;
  composerModelShortcut: string | null;
  composerAccessShortcut: string | null;
  composerReasoningShortcut: string | null;
  lastComposerModelId: string | null;
  lastComposerReasoningEffort: string | null;
  uiScale: number;
  theme: string;
  notificationSoundsEnabled: boolean;
  dictationEnabled: boolean;
  dictationModelId: string;
  dictationPreferredLanguage: string | null;
  dictationHoldKey: string;
  onboardingCompleted: boolean;
  scratchpadEnabled: boolean;
  cloudEnabled: boolean;
  repoBranchSetup: Record<string, RepoBranchSetup>;
}

export interface WorktreeInfo {
  branch: string;
  isPrimary: boolean;
}

export interface WorkspaceSettings {
  sidebarCollapsed: boolean;
  sortOrder: number | null;
  gitRoot: string | null;
  agentProvider: AgentProvider;
}

export interface WorkspaceInfo {
  id: string;
  githubId: string;
  name: string;
  path: string;
  connected: boolean;
  codex_bin: string | null;
  kind: "main" | "worktree";
  parentId: string | null;
  worktree: WorktreeInfo | null;
  settings: WorkspaceSettings;
  indexStatus: string;
  lastIndexJobId: string | null;
  lastIndexedAt: string | null;
  lastIndexError: string | null;
  // Set when the folder or its .git is gone: the sentence the workspace's git commands answer.
  folderProblem?: string;
}

export interface AppServerEvent {
  workspace_id: string;
  message: JsonObject;
}

export interface TerminalOutput {
  workspaceId: string;
  terminalId: string;
  data: string;
}

// How much output of each shell the page keeps (its newest characters), as the backend does.
export const TERMINAL_KEPT_CHARS = 200_000;

export type DictationEvent =
  | { type: "state"; state: "idle" | "listening" | "processing" }
  | { type: "level"; value: number }
  | { type: "transcript"; text: string }
  | { type: "error"; message: string }
  | { type: "canceled"; message: string };

export interface DictationModelStatus {
  state: "missing" | "downloading" | "ready" | "error";
  modelId: string;
  progress: { downloadedBytes: number; totalBytes: number } | null;
  error: string | null;
  path: string | null;
}

export interface BranchPullRequestInfo {
  prNumber: number | null;
  prUrl: string | null;
  prStatus: "OPEN" | "MERGED" | "CLOSED" | null;
  prTitle: string | null;
}

export interface GitFileStatus {
  path: string;
  status: string;
  additions: number;
  deletions: number;
  /** An untracked file past the first few hundred of one status: its lines were not counted. */
  linesUnknown?: boolean;
}

/** The answer of get_git_status: each file once per section it is in. */
export interface GitStatusAnswer {
  branchName: string;
  stagedFiles: GitFileStatus[];
  unstagedFiles: GitFileStatus[];
  committedFiles: GitFileStatus[];
  pushedFiles: GitFileStatus[];
  totalAdditions: number;
  totalDeletions: number;
}

/** The status as the page uses it: the answer with `files`, one entry per path (gitStatusWithFiles). */
export interface GitStatus extends GitStatusAnswer {
  files: GitFileStatus[];
}

export interface GitFileDiff {
  path: string;
  diff: string;
}

export interface GitLogEntry {
  sha: string;
  summary: string;
  author: string;
  timestamp: number;
}

export interface GitLogResponse {
  total: number;
  entries: GitLogEntry[];
  ahead: number;
  behind: number;
  aheadEntries: GitLogEntry[];
  behindEntries: GitLogEntry[];
  upstream: string | null;
  // Without an upstream: the base branch `ahead` counts against ("origin/main"), or why none was found.
  base?: string | null;
  noBase?: string | null;
}

export interface WorkspacePushedTotals {
  workspaceId: string;
  additions: number;
  deletions: number;
}

export interface ItemEnvelope {
  sortIndex: number;
  itemId: string;
  kind: string;
  payloadJson: unknown;
}

export interface SessionStats {
  inTokens: string | null;
  outTokens: string | null;
  cacheReadTokens: string | null;
  duration: string | null;
}

export interface TaskSupervisorState {
  turnCount: number;
  phase: string;
  status: string;
  lastResponse: unknown;
}

export interface CustomPromptEntry {
  name: string;
  path: string;
  description: string | null;
  argumentHint: string | null;
  content: string;
  scope: "workspace" | "global";
}

export interface ScratchpadBranchInfo {
  branchId: string;
  branchName: string;
  path: string;
}

export interface ApiKeyStatus {
  configured: boolean;
}

export interface GitHubAppInstallation {
  id: string;
  installationId: number;
  accountLogin: string;
  accountType: string;
  projectId: string | null;
}

export interface CloudTaskRow {
  id: string;
  title: string;
  status: string;
  repoName: string | null;
  prUrl: string | null;
  createdAt: string;
}
