// The pull-request records of the branches: the active workspace's (cached per workspace for the window's
// life, asked of GitHub when the stored one has no number) and a map of every worktree's, which the raise
// flow and merges update. Answers for a workspace that is no longer active are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { getWorkspacePullRequest, markBranchMerged, mergeGithubPullRequest } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { BranchPullRequestInfo, WorkspaceInfo } from "../../bridge/types";
import { toast } from "../../services/toaster";
import { hasPullRequest, pullRequestToastDescription, toastErrorDescription } from "./pullRequestModel";

export type MergeMethod = "merge" | "squash" | "rebase" | "markMerged";
export type PullRequestMap = Record<string, BranchPullRequestInfo | null>;

export function usePullRequests(activeWorkspace: WorkspaceInfo | null, workspaces: WorkspaceInfo[]) {
  const activeId = activeWorkspace?.id ?? null;
  const cache = useRef(new Map<string, BranchPullRequestInfo | null>());
  const [active, setActive] = useState<{ workspaceId: string | null; record: BranchPullRequestInfo | null }>({ workspaceId: null, record: null });
  const [loading, setLoading] = useState(false);
  const [merging, setMerging] = useState(false);
  const [worktrees, setWorktrees] = useState<PullRequestMap>({});
  const mergingRef = useRef(false);
  const activeRef = useRef(activeId);
  activeRef.current = activeId;

  const setRecord = useCallback((workspaceId: string, record: BranchPullRequestInfo | null) => {
    cache.current.set(workspaceId, record);
    if (activeRef.current === workspaceId) setActive({ workspaceId, record });
    setWorktrees((current) => (workspaceId in current || record ? { ...current, [workspaceId]: record } : current));
  }, []);

  useEffect(() => {
    if (!activeId) return;
    const isWorktree = activeWorkspace?.kind === "worktree";
    const cached = cache.current.get(activeId);
    setActive({ workspaceId: activeId, record: cached ?? null });
    setLoading(cached === undefined);
    let stale = false;
    void (async () => {
      try {
        let record = await getWorkspacePullRequest(activeId, false);
        if (!hasPullRequest(record)) record = await getWorkspacePullRequest(activeId, true);
        if (stale) return;
        cache.current.set(activeId, record ?? null);
        setActive({ workspaceId: activeId, record: record ?? null });
        if (isWorktree) setWorktrees((current) => ({ ...current, [activeId]: record ?? null }));
      } catch (error) {
        console.error("Failed to load branch pull request", error);
      } finally {
        if (!stale) setLoading(false);
      }
    })();
    return () => {
      stale = true;
    };
  }, [activeId, activeWorkspace?.kind]);

  const worktreeKey = workspaces
    .filter((workspace) => workspace.kind === "worktree")
    .map((workspace) => workspace.id)
    .join(" ");
  useEffect(() => {
    const ids = worktreeKey ? worktreeKey.split(" ") : [];
    void Promise.all(
      ids.map(async (id) => {
        const record = await getWorkspacePullRequest(id, false).catch((error) => {
          console.error("Failed to load worktree pull request", error);
          return null;
        });
        // A failed or empty answer never erases a known number.
        setWorktrees((current) => (!hasPullRequest(record) && hasPullRequest(current[id]) ? current : { ...current, [id]: record ?? null }));
      }),
    );
  }, [worktreeKey]);

  const merge = useCallback(async (method: MergeMethod) => {
    const workspaceId = activeRef.current;
    if (!workspaceId || mergingRef.current) return;
    mergingRef.current = true;
    setMerging(true);
    const marking = method === "markMerged";
    try {
      const record = marking ? await markBranchMerged(workspaceId) : await mergeGithubPullRequest(workspaceId, method);
      setRecord(workspaceId, record);
      toast.success(marking ? "Branch marked merged" : "Pull request merged", { description: pullRequestToastDescription(record) });
    } catch (error) {
      toast.error(marking ? "Couldn't mark branch merged" : "Couldn't merge pull request", {
        description: toastErrorDescription(errorText(error)),
        duration: 6000,
      });
    } finally {
      mergingRef.current = false;
      setMerging(false);
    }
  }, [setRecord]);

  return {
    record: active.workspaceId === activeId ? active.record : null,
    loading,
    merging,
    worktrees,
    setRecord,
    merge,
  };
}

export type PullRequests = ReturnType<typeof usePullRequests>;
