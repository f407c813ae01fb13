// Pure rules of the workspace list: merging a fresh answer into the current list and picking out the
// main workspaces and a workspace's primary worktree.

import type { WorkspaceInfo } from "../bridge/types";

// The fresh answer comes first, followed by every current entry the answer lacks (one added a moment
// ago that the answer did not see yet).
export function mergeWorkspaceList(current: WorkspaceInfo[], answer: WorkspaceInfo[]): WorkspaceInfo[] {
  const fresh = new Set(answer.map((workspace) => workspace.id));
  return [...answer, ...current.filter((workspace) => !fresh.has(workspace.id))];
}

export const isMainWorkspace = (workspace: WorkspaceInfo) => (workspace.kind ?? "main") === "main" && !workspace.parentId;

// Main workspaces by sort order (absent sorts last), ties by name.
export function mainWorkspaces(workspaces: WorkspaceInfo[]): WorkspaceInfo[] {
  const order = (workspace: WorkspaceInfo) => workspace.settings?.sortOrder ?? Number.MAX_SAFE_INTEGER;
  return workspaces
    .filter(isMainWorkspace)
    .sort((a, b) => order(a) - order(b) || a.name.localeCompare(b.name));
}

export function primaryWorktreeOf(workspaces: WorkspaceInfo[], parentId: string): WorkspaceInfo | undefined {
  return workspaces.find((entry) => entry.kind === "worktree" && entry.parentId === parentId && entry.worktree?.isPrimary === true);
}

// The repository a workspace belongs to: its parent for a worktree, else itself.
export const topLevelId = (workspace: WorkspaceInfo) => workspace.parentId ?? workspace.id;
