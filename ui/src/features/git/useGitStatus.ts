// The git status and log of the active workspace: loaded at once and then polled (status every 3 s,
// log every 10 s) while the page is visible, one load at a time. Each workspace's last answer is
// kept for the window's life and shown at once after a switch; an answer for a workspace that is no
// longer active, or older than the latest request, is dropped; an unchanged answer renders nothing.
import { getGitLog, getGitStatus } from "../../bridge/commands";
import type { GitLogResponse } from "../../bridge/types";
import { keepOnFailure, usePoll, useWorkspaceLoader } from "../../lib/polling";
import { EMPTY_STATUS, failedStatusView, statusView, type GitStatusView } from "./gitModel";

export const STATUS_POLL_MS = 3000;
export const LOG_POLL_MS = 10_000;
const LOG_LIMIT = 40;

export function useGitStatus(workspaceId: string | null) {
  const { entry, load } = useWorkspaceLoader<GitStatusView>(
    workspaceId,
    async (id) => (await getGitStatus(id)) as GitStatusView,
    (before, answer) => statusView(answer, before?.value.branchName ?? null),
    (before, error) => {
      const cached = before?.ready ? before.value : undefined;
      return { value: failedStatusView(cached, error), ready: before?.ready ?? false, error };
    },
    "Failed to load git status",
  );
  usePoll(load, { intervalMs: STATUS_POLL_MS, active: workspaceId !== null, restartKey: workspaceId });
  const status = entry ? entry.value : EMPTY_STATUS;
  return { status, statusReady: entry?.ready ?? false, refreshStatus: load };
}

export const EMPTY_LOG: GitLogResponse = { total: 0, entries: [], ahead: 0, behind: 0, aheadEntries: [], behindEntries: [], upstream: null };

export function useGitLog(workspaceId: string | null) {
  const { entry, load } = useWorkspaceLoader<GitLogResponse>(
    workspaceId,
    (id) => getGitLog(id, LOG_LIMIT),
    (_before, answer) => ({ ...EMPTY_LOG, ...answer }),
    keepOnFailure(EMPTY_LOG),
    "Failed to load git log",
  );
  usePoll(load, { intervalMs: LOG_POLL_MS, active: workspaceId !== null, restartKey: workspaceId });
  return {
    log: entry?.value ?? EMPTY_LOG,
    isLoading: workspaceId !== null && !entry,
    error: entry?.error ?? null,
    refreshLog: load,
  };
}
