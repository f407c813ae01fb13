// The thread history's records in the local database: a workspace's history branch (made on first use),
// a thread's session, the stored sessions read as a workspace becomes active, and the session statistics
// (tokens, duration) read and added to. A failure of the store is shown, not only logged.
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { toast } from "../../services/toaster";
import { readBranchHistory } from "./branchHistory";
import { isPageOnlyThread, sessionsFromBranchHistory } from "./history";
import { threadKey } from "./threadLocalMaps";
import type { ThreadRuntime } from "./threadRuntime";

export type HistoryRecords = ReturnType<typeof createHistoryRecords>;

export function createHistoryRecords(runtime: ThreadRuntime) {
  const { dispatch, memory } = runtime;
  // The history branch of each workspace, once known.
  const branchIds = new Map<string, string>();

  // A failure of the history store is shown, not only logged: one toast per kind that stays until the next
  // success of that kind takes it away, since threads are not kept meanwhile.
  function reportStoreFailure(kind: "save" | "load", error: unknown) {
    const what = kind === "save" ? "Threads are not being saved" : "Earlier threads could not be read";
    toast.error(`${what}: ${errorText(error)}`, { id: `history-${kind}`, duration: Infinity, closeButton: true });
  }
  function clearStoreFailure(kind: "save" | "load") {
    toast.dismiss(`history-${kind}`);
  }

  // The history branch of a workspace, made on first use; null when the database refuses.
  async function ensureHistoryBranch(workspace: WorkspaceInfo): Promise<string | null> {
    const cached = branchIds.get(workspace.id);
    if (cached) return cached;
    try {
      let branchName: string | null = workspace.worktree?.branch?.trim() || null;
      if (!branchName) {
        const status = await commands.getGitStatus(workspace.id).catch(() => null);
        const name = status?.branchName?.trim();
        branchName = name && name !== "unknown" ? name : null;
      }
      const id = await commands.dbBranchEnsure({
        workspaceId: workspace.id,
        path: workspace.path,
        repoName: workspace.name,
        branchName,
        workspaceKind: workspace.kind ?? null,
        parentWorkspaceId: workspace.parentId ?? null,
      });
      branchIds.set(workspace.id, id);
      return id;
    } catch (error) {
      console.warn("[chatDb] branch_ensure failed:", error);
      reportStoreFailure("save", error);
      return null;
    }
  }

  // The thread's session row, named as the thread is named now: a thread that holds nothing yet keeps its name
  // ("Agent 2") across a reload instead of one made from its id.
  async function ensureHistorySession(workspace: WorkspaceInfo, threadId: string, codingAgent: string | null, model: string | null) {
    if (isPageOnlyThread(threadId)) return;
    const branchId = await ensureHistoryBranch(workspace);
    if (!branchId) return;
    const name =
      memory.customNames[threadKey(workspace.id, threadId)]?.trim() ||
      runtime.latest().threadsByWorkspace[workspace.id]?.find((summary) => summary.id === threadId)?.name ||
      null;
    try {
      await commands.dbSessionCreate({
        branchId,
        sessionId: threadId,
        title: name,
        codingAgent: codingAgent || workspace.settings?.agentProvider || "codex",
        model,
      });
    } catch (error) {
      console.warn("[chatDb] ensure agent session failed:", error);
    }
  }

  // The stored sessions of a workspace as it becomes active; an answer for an earlier workspace is dropped.
  // With `whileInactive` (the pinned threads of a workspace not opened yet, read at start) the answer is taken
  // all the same: names and items come from the store, and the workspace's agent is not started.
  async function loadHistory(workspaceId: string, whileInactive = false) {
    try {
      const answer = await readBranchHistory(workspaceId);
      clearStoreFailure("load");
      if (!whileInactive && runtime.options().activeWorkspace?.id !== workspaceId) return;
      const { activeSessionId, sessions: stored } = sessionsFromBranchHistory(answer);
      if (stored.length === 0) return;
      // A name the user gave in this browser wins over the stored one.
      const sessions = stored.map((session) => ({ ...session, title: memory.customNames[threadKey(workspaceId, session.threadId)] || session.title }));
      dispatch({ type: "hydrateLocalDbHistory", workspaceId, activeSessionId, sessions });
      // Only the stats: a stored thread is still unknown to the agent (restarted, or renamed in another folder)
      // until it is resumed before its first send.
      for (const session of sessions) memory.statsLoaded.add(session.threadId);
    } catch (error) {
      // The page works without its history, and says so.
      reportStoreFailure("load", error);
    }
  }

  // Reads of a thread's statistics on their way: showing a thread asks from two places at once (the one that
  // shows it and the one that follows the shown thread), and one read serves both.
  const statsReads = new Map<string, Promise<void>>();

  // Reads the thread's stored statistics into its summary.
  function loadSessionStats(workspaceId: string, threadId: string): Promise<void> {
    if (isPageOnlyThread(threadId)) return Promise.resolve();
    const waiting = statsReads.get(threadId);
    if (waiting) return waiting;
    const read = readSessionStats(workspaceId, threadId).finally(() => statsReads.delete(threadId));
    statsReads.set(threadId, read);
    return read;
  }

  async function readSessionStats(workspaceId: string, threadId: string) {
    try {
      const stats = await commands.dbSessionGetStats(threadId);
      if (stats) {
        dispatch({
          type: "setThreadSessionStats",
          workspaceId,
          threadId,
          inTokens: stats.inTokens,
          outTokens: stats.outTokens,
          cacheReadTokens: stats.cacheReadTokens,
          duration: stats.duration,
        });
      }
      memory.statsLoaded.add(threadId);
    } catch {
      // Statistics stay as they were.
    }
  }

  // Adds to the stored statistics, then reads them back into the thread's summary.
  async function addSessionStats(workspaceId: string, threadId: string, stats: Parameters<typeof commands.dbSessionUpdateStats>[1]) {
    try {
      await commands.dbSessionUpdateStats(threadId, stats);
      // A read of its own: one already on its way may have read them before this update.
      await readSessionStats(workspaceId, threadId);
    } catch {
      // The summary keeps its old statistics.
    }
  }

  return {
    branchIds,
    reportStoreFailure,
    clearStoreFailure,
    ensureHistoryBranch,
    ensureHistorySession,
    loadHistory,
    loadSessionStats,
    addSessionStats,
  };
}
