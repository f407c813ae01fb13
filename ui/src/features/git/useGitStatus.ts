// The git status and log of the active workspace: loaded at once and then polled (status every 3 s,
// log every 10 s) while the page is visible, one load at a time. Each workspace's last answer is
// kept for the window's life and shown at once after a switch; an answer for a workspace that is no
// longer active, or older than the latest request, is dropped; an unchanged answer renders nothing.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getGitLog, getGitStatus } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { GitLogResponse } from "../../bridge/types";
import { keepIfEqual, serialRunner, usePolling } from "../../services/polling";
import { EMPTY_STATUS, failedStatusView, statusView, type GitStatusView } from "./gitModel";

export const STATUS_POLL_MS = 3000;
export const LOG_POLL_MS = 10_000;
const LOG_LIMIT = 40;

interface Loaded<T> {
  value: T;
  ready: boolean; // a load succeeded for the workspace
  error: string | null;
}

// Per-workspace answers of one loader, with the rules above. The answers live in a map kept for the
// window's life; `generation` counts the successful loads that changed what is shown.
function useWorkspaceLoader<T>(
  workspaceId: string | null,
  fetch: (workspaceId: string) => Promise<T>,
  apply: (before: Loaded<T> | undefined, answer: T) => T,
  fail: (before: Loaded<T> | undefined, error: string) => Loaded<T>,
  consoleText: string,
) {
  const [cache] = useState(() => new Map<string, Loaded<T>>());
  const [, setRenders] = useState(0);
  const successes = useRef(0);
  const active = useRef(workspaceId);
  const request = useRef(0);
  const steps = useRef({ fetch, apply, fail });
  steps.current = { fetch, apply, fail };
  useEffect(() => {
    active.current = workspaceId;
    request.current += 1;
  }, [workspaceId]);

  const load = useMemo(
    () =>
      serialRunner(async () => {
        const id = active.current;
        if (!id) return;
        const number = (request.current += 1);
        const current = () => number === request.current && active.current === id;
        const before = cache.get(id);
        let next: Loaded<T>;
        try {
          const answer = await steps.current.fetch(id);
          if (!current()) return;
          const value = keepIfEqual(before?.value, steps.current.apply(before, answer));
          if (before && before.ready && before.error === null && before.value === value) return;
          next = { value, ready: true, error: null };
          successes.current += 1;
        } catch (error) {
          console.error(consoleText, error);
          if (!current()) return;
          const text = errorText(error);
          if (before?.error === text) return;
          next = steps.current.fail(before, text);
        }
        cache.set(id, next);
        setRenders((count) => count + 1);
      }),
    [cache, consoleText],
  );
  return { entry: workspaceId ? cache.get(workspaceId) : undefined, load, generation: successes.current };
}

export function useGitStatus(workspaceId: string | null) {
  const { entry, load, generation } = useWorkspaceLoader<GitStatusView>(
    workspaceId,
    async (id) => (await getGitStatus(id)) as GitStatusView,
    (before, answer) => statusView(answer, before?.value.branchName ?? null),
    (before, error) => {
      const cached = before?.ready ? before.value : undefined;
      return { value: failedStatusView(cached, error), ready: before?.ready ?? false, error };
    },
    "Failed to load git status",
  );
  usePolling(load, STATUS_POLL_MS, workspaceId !== null, workspaceId);
  const status = entry ? entry.value : EMPTY_STATUS;
  return { status, statusReady: entry?.ready ?? false, refreshGeneration: generation, refreshStatus: load };
}

export const EMPTY_LOG: GitLogResponse = { total: 0, entries: [], ahead: 0, behind: 0, aheadEntries: [], behindEntries: [], upstream: null };

export function useGitLog(workspaceId: string | null) {
  const { entry, load } = useWorkspaceLoader<GitLogResponse>(
    workspaceId,
    (id) => getGitLog(id, LOG_LIMIT),
    (_before, answer) => ({ ...EMPTY_LOG, ...answer }),
    (before, error) => ({ value: before?.value ?? EMPTY_LOG, ready: before?.ready ?? false, error }),
    "Failed to load git log",
  );
  usePolling(load, LOG_POLL_MS, workspaceId !== null, workspaceId);
  const refreshLog = useCallback(() => load(), [load]);
  return {
    log: entry?.value ?? EMPTY_LOG,
    isLoading: workspaceId !== null && !entry,
    error: entry?.error ?? null,
    refreshLog,
  };
}
