// Pure rules of the sidebar: which worktrees become rows and under which label, their status and
// status group, the activity text of a row, the pinned-thread tree, and the compact age of a thread.
import type { WorkspaceInfo } from "../../bridge/types";
import { mainWorkspaces } from "../../lib/workspaceList";

export type RowStatus = "processing" | "pr-merged" | "pr-created" | "branch";
export type GroupId = "active" | "done";
export const GROUPS: Array<{ id: GroupId; label: string }> = [
  { id: "active", label: "In Progress" },
  { id: "done", label: "Done" },
];

export interface ThreadRef {
  id: string;
  name: string;
  updatedAt: number;
}

export interface PendingWork {
  id: string;
  label: string;
  worktreeId?: string;
}

export interface PullRequestInfo {
  prNumber?: number | null;
  prStatus?: string | null;
}

export interface WorktreeRow {
  workspace: WorkspaceInfo;
  label: string;
  repositoryName: string;
  status: RowStatus;
  isPrimary: boolean;
  repository: WorkspaceInfo;
}

const isGeneratedName = (name: string) => name.startsWith("Agent ") || /^[0-9a-f]{4,8}$/i.test(name);

export function childWorktrees(workspaces: WorkspaceInfo[], parentId: string): WorkspaceInfo[] {
  return workspaces
    .filter((entry) => entry.kind === "worktree" && entry.parentId === parentId)
    .sort((a, b) => Number(b.worktree?.isPrimary === true) - Number(a.worktree?.isPrimary === true) || a.name.localeCompare(b.name));
}

export function rowStatus(anyProcessing: boolean, pr: PullRequestInfo | undefined): RowStatus {
  if (anyProcessing) return "processing";
  if (pr?.prNumber) {
    if (pr.prStatus === "MERGED") return "pr-merged";
    if (pr.prStatus === "OPEN" || pr.prStatus == null) return "pr-created";
  }
  return "branch";
}

export interface RowInputs {
  workspaces: WorkspaceInfo[];
  threadsByWorkspace: Record<string, ThreadRef[]>;
  isProcessing: (threadId: string) => boolean;
  pending: PendingWork[];
  taskTitles: Record<string, string>;
  pullRequests: Record<string, PullRequestInfo>;
}

export function worktreeRows(inputs: RowInputs): WorktreeRow[] {
  const rows: WorktreeRow[] = [];
  for (const repository of mainWorkspaces(inputs.workspaces)) {
    const children = childWorktrees(inputs.workspaces, repository.id);
    const branches = children.filter((child) => child.worktree?.isPrimary !== true);
    // Every repository gets a primary worktree when it is added: until it has branches of its own,
    // the repository is listed through that primary worktree (or itself), under its own name.
    const members = branches.length > 0 ? branches : [children[0] ?? repository];
    for (const workspace of members) {
      const threads = inputs.threadsByWorkspace[workspace.id] ?? [];
      const isRepositoryRow = branches.length === 0;
      const label =
        [
          isRepositoryRow ? repository.name : undefined,
          inputs.pending.find((entry) => entry.worktreeId === workspace.id)?.label,
          inputs.taskTitles[workspace.id],
          threads.find((thread) => thread.name && !isGeneratedName(thread.name))?.name,
          workspace.worktree?.branch,
          workspace.name,
        ].find((text) => text && text.trim()) ?? workspace.name;
      rows.push({
        workspace,
        label,
        repositoryName: repository.name,
        status: rowStatus(threads.some((thread) => inputs.isProcessing(thread.id)), inputs.pullRequests[workspace.id]),
        isPrimary: workspace.worktree?.isPrimary === true,
        repository,
      });
    }
  }
  return rows;
}

export const groupOf = (status: RowStatus): GroupId => (status === "pr-merged" || status === "pr-created" ? "done" : "active");

// Rows of each group, sorted by task creation text descending (no task last), ties by id.
export function groupRows(rows: WorktreeRow[], taskCreatedAt: Record<string, string>): Record<GroupId, WorktreeRow[]> {
  const groups: Record<GroupId, WorktreeRow[]> = { active: [], done: [] };
  for (const row of rows) groups[groupOf(row.status)].push(row);
  const created = (row: WorktreeRow) => taskCreatedAt[row.workspace.id] ?? "";
  for (const list of Object.values(groups)) {
    list.sort((a, b) => (created(a) < created(b) ? 1 : created(a) > created(b) ? -1 : a.workspace.id < b.workspace.id ? -1 : a.workspace.id > b.workspace.id ? 1 : 0));
  }
  return groups;
}

export const waitingPendingWork = (pending: PendingWork[], workspaces: WorkspaceInfo[]) =>
  pending.filter((entry) => !entry.worktreeId || !workspaces.some((workspace) => workspace.id === entry.worktreeId));

// The short text under a row while its agent works.
export function activityText(progressLabel: string | undefined, status: RowStatus): string | null {
  const label = (progressLabel ?? "").trim().toLowerCase();
  if (!label) return status === "processing" ? "Working" : null;
  if (["pull request", "opening a pull", "pushing", "committing", "pr description", "writing pull"].some((word) => label.includes(word))) return "Raising PR";
  if (["comment", "review", "resolving"].some((word) => label.includes(word))) return "Resolving comments";
  if (label === "working" || (label.endsWith("...") && ["reading", "planning", "getting things", "spawning", "creating a branch", "working"].some((word) => label.includes(word))))
    return "Working";
  if (label.length <= 22 && !label.includes("...")) return progressLabel!.trim();
  return "Working";
}

// Collapsed group ids from local storage; anything that is not a list of strings reads as none.
export function readCollapsedGroups(raw: string | null): Set<string> {
  try {
    const value = JSON.parse(raw ?? "[]");
    return new Set(Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : []);
  } catch {
    return new Set();
  }
}

export interface PinnedRow {
  workspaceId: string;
  thread: ThreadRef;
  depth: number;
  isRoot: boolean;
}

// Pinned threads with their descendants, depth first, blocks ordered by the root's pin time.
export function pinnedRows(
  threadsByWorkspace: Record<string, ThreadRef[]>,
  parentOf: Record<string, string>,
  pinTime: (workspaceId: string, threadId: string) => number | null,
): PinnedRow[] {
  const blocks: Array<{ time: number; rows: PinnedRow[] }> = [];
  for (const [workspaceId, threads] of Object.entries(threadsByWorkspace)) {
    const ids = new Set(threads.map((thread) => thread.id));
    const children = new Map<string, ThreadRef[]>();
    const roots: ThreadRef[] = [];
    for (const thread of threads) {
      const parent = parentOf[thread.id];
      if (parent && parent !== thread.id && ids.has(parent)) children.set(parent, [...(children.get(parent) ?? []), thread]);
      else roots.push(thread);
    }
    for (const root of roots) {
      const time = pinTime(workspaceId, root.id);
      if (time === null) continue;
      const rows: PinnedRow[] = [];
      const seen = new Set<string>();
      const walk = (thread: ThreadRef, depth: number) => {
        if (seen.has(thread.id)) return;
        seen.add(thread.id);
        rows.push({ workspaceId, thread, depth, isRoot: depth === 0 });
        for (const child of children.get(thread.id) ?? []) walk(child, depth + 1);
      };
      walk(root, 0);
      blocks.push({ time, rows });
    }
  }
  return blocks.sort((a, b) => a.time - b.time).flatMap((block) => block.rows);
}

export function compactAge(timestamp: number, now: number): string {
  const seconds = (now - timestamp) / 1000;
  if (seconds < 60) return "just now";
  const unit = (value: number, suffix: string) => `${Math.max(1, Math.round(value))}${suffix}`;
  const minutes = seconds / 60;
  if (minutes < 60) return unit(minutes, "m");
  const hours = minutes / 60;
  if (hours < 24) return unit(hours, "h");
  const days = hours / 24;
  if (days < 7) return unit(days, "d");
  if (days < 30) return unit(days / 7, "w");
  if (days < 365) return unit(days / 30, "mo");
  return unit(days / 365, "y");
}

// The confirmation text of a removal, naming what it would delete; `loses` says whether the backend must be
// told the user agreed (force). Commits only on the kept branch are named too, as kept but pushed nowhere.
export function removalWarning(
  what: string,
  check: { changedFiles: number; changedPaths: string[]; unreachableCommits: number; unpushedCommits: number },
): { loses: boolean; text: string } {
  const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
  const lost: string[] = [];
  if (check.changedFiles > 0) lost.push(`${plural(check.changedFiles, "uncommitted file")}`);
  if (check.unreachableCommits > 0) lost.push(`${plural(check.unreachableCommits, "commit")} on no branch`);
  const lines: string[] = [];
  if (lost.length > 0) {
    const listed = check.changedPaths.join(", ");
    const more = check.changedFiles > check.changedPaths.length ? ", …" : "";
    lines.push(`${lost.join(" and ")} will be permanently deleted${listed ? ` (${listed}${more})` : ""}. Commit them first to keep them.`);
  }
  if (check.unpushedCommits > 0) {
    lines.push(`${plural(check.unpushedCommits, "commit")} on the branch ${check.unpushedCommits === 1 ? "is" : "are"} pushed nowhere; the branch itself is kept.`);
  }
  return { loses: lost.length > 0, text: [what, ...lines].join(" ") };
}
