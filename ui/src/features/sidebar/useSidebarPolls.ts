// The sidebar's polls: pushed line totals of every worktree (3 s), task titles (5 s and on the
// refresh signal), and each worktree's pull request when the set of worktrees changes. An answer older
// than the latest request is dropped; a failure keeps the previous values.
import { useEffect, useRef, useState } from "react";
import { dbTaskTitlesForWorkspaces, getWorkspacePullRequest, getWorkspacesPushedTotals } from "../../bridge/commands";
import type { PullRequestInfo } from "./sidebarModel";
import { onTaskTitlesRefresh } from "./sidebarStores";

export interface SidebarPolls {
  pushedTotals: Record<string, { additions: number; deletions: number }>;
  taskTitles: Record<string, string>;
  taskCreatedAt: Record<string, string>;
  pullRequests: Record<string, PullRequestInfo>;
}

const keyOf = (ids: string[]) => [...new Set(ids)].sort().join(",");

function usePoll(key: string, intervalMs: number | null, run: (ids: string[], isLatest: () => boolean) => Promise<void>, signal?: (listener: () => void) => () => void) {
  const runRef = useRef(run);
  runRef.current = run;
  useEffect(() => {
    if (!key) return undefined;
    const ids = key.split(",");
    let serial = 0;
    const tick = () => {
      const mine = ++serial;
      void runRef.current(ids, () => mine === serial);
    };
    tick();
    const timer = intervalMs ? setInterval(tick, intervalMs) : undefined;
    const unsubscribe = signal?.(tick);
    return () => {
      serial = -1;
      if (timer) clearInterval(timer);
      unsubscribe?.();
    };
  }, [key, intervalMs, signal]);
}

export function useSidebarPolls(worktreeIds: string[]): SidebarPolls {
  const key = keyOf(worktreeIds);
  const [pushedTotals, setPushedTotals] = useState<SidebarPolls["pushedTotals"]>({});
  const [titles, setTitles] = useState<{ taskTitles: Record<string, string>; taskCreatedAt: Record<string, string> }>({ taskTitles: {}, taskCreatedAt: {} });
  const [pullRequests, setPullRequests] = useState<Record<string, PullRequestInfo>>({});

  usePoll(key, 3000, async (ids, isLatest) => {
    try {
      const answer = await getWorkspacesPushedTotals(ids);
      if (!isLatest()) return;
      setPushedTotals(Object.fromEntries((answer ?? []).map((entry) => [entry.workspaceId, { additions: entry.additions, deletions: entry.deletions }])));
    } catch (error) {
      console.error("Failed to load pushed totals", error);
    }
  });

  usePoll(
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

  usePoll(key, null, async (ids, isLatest) => {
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
