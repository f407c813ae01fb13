// Reading a thread back from its agent and its stored history, showing one, and the account's rate
// limits: once per thread unless forced, the shown one saved at once when another is shown.
import * as commands from "../../bridge/commands";
import { normalizeRateLimits, read } from "./appServerEvents";
import { itemsFromHistoryRows } from "./history";
import { threadTimestampMs } from "./threadAnswers";
import { asText, isObject, type ThreadItem } from "./threadItems";
import { newestAssistantText, preferLocalItems, statusOf } from "./threadReducer";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";

type Json = Record<string, unknown>;

export type ThreadResume = ReturnType<typeof createThreadResume>;

export const LOST_TURN_TEXT = "This turn stopped: the backend went away while it was running, and the agent is no longer working on it.";

export function createThreadResume(runtime: ThreadRuntime, persistence: ThreadPersistence) {
  const { dispatch, latest, memory, report, processing } = runtime;
  const options = runtime.options;

  // Reads the thread from its agent and its stored items; once per thread unless forced.
  async function resumeThread(workspaceId: string, threadId: string, force = false): Promise<Json | null> {
    if (!threadId || (memory.loaded.has(threadId) && !force)) return null;
    try {
      const answer = await report("thread/resume", { workspaceId, threadId }, () => commands.resumeThread(workspaceId, threadId));
      const result = isObject(answer?.result) ? answer.result : {};
      const thread = isObject(result.thread) ? result.thread : isObject(answer?.thread) ? answer.thread : null;
      if (thread) {
        const turns = Array.isArray(thread.turns) ? thread.turns.filter(isObject) : [];
        const turnItems = turns.flatMap((turn) => (Array.isArray(turn.items) ? turn.items.filter(isObject) : []));
        for (const item of turnItems) runtime.applyCollaboration(threadId, item);
        let stored: ThreadItem[] = [];
        try {
          stored = itemsFromHistoryRows(await commands.dbSessionMessages(threadId));
        } catch {
          stored = [];
        }
        const state = latest();
        const local = state.itemsByThread[threadId] ?? [];
        const keepLocal = preferLocalItems(local, stored, statusOf(state, threadId));
        if (!keepLocal) dispatch({ type: "setThreadItems", threadId, items: stored });
        const reviewMarks = turnItems.filter((item) => item.type === "enteredReviewMode" || item.type === "exitedReviewMode");
        dispatch({ type: "markReviewing", threadId, isReviewing: reviewMarks.at(-1)?.type === "enteredReviewMode" });
        const preview = asText(thread.preview).trim();
        if (!runtime.hasCustomName(workspaceId, threadId) && preview) dispatch({ type: "setThreadName", workspaceId, threadId, name: preview });
        const text = newestAssistantText(keepLocal ? local : stored) ?? preview;
        if (text) dispatch({ type: "setLastAgentMessage", threadId, text, timestamp: threadTimestampMs(thread) });
        // A turn the backend no longer runs (after a restart) ends here, saying why.
        const lastTurn = turns.at(-1);
        if (statusOf(latest(), threadId).isProcessing && asText(lastTurn?.status) !== "inProgress") {
          const error = isObject(lastTurn?.error) ? asText(lastTurn.error.message).trim() : "";
          endLostTurn(threadId, error || LOST_TURN_TEXT);
        }
      }
      memory.loaded.add(threadId);
      return thread;
    } catch {
      return null;
    }
  }

  function endLostTurn(threadId: string, reason: string) {
    processing(threadId, false);
    dispatch({ type: "setActiveTurnId", threadId, turnId: null });
    dispatch({ type: "addErrorMessage", threadId, text: reason });
  }

  // The workspaces whose agent is not running now; null when the backend cannot say.
  async function workspacesWithoutAgent(): Promise<Set<string> | null> {
    try {
      return new Set((await commands.listWorkspaces()).filter((workspace) => !workspace.connected).map((workspace) => workspace.id));
    } catch {
      return null;
    }
  }

  // After the event socket came back. A workspace without an agent now (the backend started afresh) has no thread
  // loaded in any agent, and a turn that was running there ended with the agent that ran it: it ends at once,
  // without waiting for a new agent to start. Every other thread that was working is read again from its agent,
  // and a turn that the agent no longer runs, or an agent that cannot be reached, ends the thread's turn with why.
  async function settleTurnsAfterReconnect() {
    const before = latest();
    const wasWorking = Object.values(before.threadsByWorkspace).some((threads) => threads.some((thread) => statusOf(before, thread.id).isProcessing));
    const withoutAgent = await workspacesWithoutAgent();
    for (const workspaceId of withoutAgent ?? []) resetWorkspaceThreads(workspaceId);
    if (!wasWorking) return;
    const state = latest();
    const working = Object.entries(state.threadsByWorkspace).flatMap(([workspaceId, threads]) =>
      threads.filter((thread) => statusOf(state, thread.id).isProcessing).map((thread) => ({ workspaceId, threadId: thread.id })),
    );
    await Promise.all(
      working.map(async ({ workspaceId, threadId }) => {
        if (withoutAgent?.has(workspaceId)) {
          endLostTurn(threadId, LOST_TURN_TEXT);
          return;
        }
        const thread = await resumeThread(workspaceId, threadId, true);
        if (!thread && statusOf(latest(), threadId).isProcessing) endLostTurn(threadId, `${LOST_TURN_TEXT} Its agent could not be reached again.`);
      }),
    );
  }

  // Shows the thread (in the active workspace unless one is named); the one shown before is saved at once.
  function setActiveThreadId(threadId: string | null, workspaceId?: string) {
    const id = workspaceId ?? options().activeWorkspace?.id;
    if (!id) return;
    const previous = latest().activeThreadIdByWorkspace[id];
    if (previous && previous !== threadId) persistence.flushSaves(false, previous);
    dispatch({ type: "setActiveThreadId", workspaceId: id, threadId });
    if (!threadId) return;
    void persistence.loadSessionStats(id, threadId);
    void resumeThread(id, threadId);
  }

  const refreshThread = (workspaceId: string, threadId: string) => resumeThread(workspaceId, threadId, true);

  // The workspace's threads are read from their agent again when next shown.
  function resetWorkspaceThreads(workspaceId: string) {
    const state = latest();
    for (const summary of state.threadsByWorkspace[workspaceId] ?? []) memory.loaded.delete(summary.id);
    const active = state.activeThreadIdByWorkspace[workspaceId];
    if (active) memory.loaded.delete(active);
  }

  // The account's rate limits as the workspace's agent reports them.
  async function refreshAccountRateLimits(workspaceId?: string) {
    const id = workspaceId ?? options().activeWorkspace?.id;
    if (!id) return;
    try {
      const answer = await report("account/rateLimits/read", { workspaceId: id }, () => commands.accountRateLimits(id));
      const result = isObject(answer?.result) ? answer.result : {};
      const limits = read(result, "rateLimits") ?? read(answer ?? {}, "rateLimits");
      if (isObject(limits)) dispatch({ type: "setRateLimits", workspaceId: id, rateLimits: normalizeRateLimits(limits) });
    } catch {
      // Written to the debug log.
    }
  }

  return { resumeThread, settleTurnsAfterReconnect, setActiveThreadId, refreshThread, resetWorkspaceThreads, refreshAccountRateLimits };
}
