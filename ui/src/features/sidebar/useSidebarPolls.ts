// The sidebar's polls, through the page's polling loop (lib/polling.ts): pushed line totals of every
// worktree (3 s), task titles (5 s and on the refresh signal), and each worktree's pull request when the set
// of worktrees changes. An answer for an earlier set of worktrees is dropped; a failure keeps the previous
// values.
import { useEffect, useState } from "react";
import { dbTaskTitlesForWorkspaces, getWorkspacePullRequest, getWorkspacesPushedTotals } from "../../bridge/commands";
import { usePoll } from "../../lib/polling";
import type { PullRequestInfo } from "./sidebarModel";
import { onTaskTitlesRefresh } from "./sidebarStores";

export interface SidebarPolls {
  pushedTotals: Record<string, { additions: number; deletions: number }>;
  taskTitles: Record<string, string>;
  taskCreatedAt: Record<string, string>;
  pullRequests: Record<string, PullRequestInfo>;
}

const keyOf = (ids: string[]) => [...new Set(ids)].sort().join(",");

// One of the sidebar's polls through the page's polling loop, over the worktrees of `key`; `signal`, when
// given, asks for a run at once.
function useWorktreePoll(key: string, intervalMs: number | null, run: (ids: string[], isLatest: () => boolean) => Promise<void>, signal?: (listener: () => void) => () => void) {
  const runNow = usePoll((isLatest) => run(key.split(","), isLatest), { intervalMs, active: key !== "", restartKey: key });
  useEffect(() => (key && signal ? signal(runNow) : undefined), [key, signal, runNow]);
}

export function useSidebarPolls(worktreeIds: string[]): SidebarPolls {
  const key = keyOf(worktreeIds);
  const [pushedTotals, setPushedTotals] = useState<SidebarPolls["pushedTotals"]>({});
  const [titles, setTitles] = useState<{ taskTitles: Record<string, string>; taskCreatedAt: Record<string, string> }>({ taskTitles: {}, taskCreatedAt: {} });
  const [pullRequests, setPullRequests] = useState<Record<string, PullRequestInfo>>({});

  useWorktreePoll(key, 3000, async (ids, isLatest) => {
    try {
      const answer = await getWorkspacesPushedTotals(ids);
      if (!isLatest()) return;
      setPushedTotals(Object.fromEntries((answer ?? []).map((entry) => [entry.workspaceId, { additions: entry.additions, deletions: entry.deletions }])));
    } catch (error) {
      console.error("Failed to load pushed totals", error);
    }
  });

  useWorktreePoll(
    key,
    5000,
    async (ids, isLatest) => {
      try {
        const answer = await dbTaskTitlesForWorkspaces(ids);
        if (!isLatest()) return;
        const taskTitles: Record<string, string> = {};
        const taskCreatedAt: Record<string, string> = {};
        for (const entry of answer ?? []) {
          if (entry.title?.trim()) taskTitles[entry.workspaceId] = entry.title.trim();
          if (entry.createdAt?.trim()) taskCreatedAt[entry.workspaceId] = entry.createdAt.trim();
        }
        setTitles({ taskTitles, taskCreatedAt });
      } catch (error) {
        console.error("Failed to load task titles", error);
      }
    },
    onTaskTitlesRefresh,
  );

  useWorktreePoll(key, null, async (ids, isLatest) => {
    await Promise.all(
      ids.map(async (id) => {
        try {
          const info = await getWorkspacePullRequest(id, false);
          if (!isLatest() || !info?.prNumber) return;
          setPullRequests((current) => ({ ...current, [id]: { prNumber: info.prNumber, prStatus: info.prStatus } }));
        } catch (error) {
          console.error("Failed to load worktree pull request", error);
        }
      }),
    );
  });

  return { pushedTotals, ...titles, pullRequests };
}
