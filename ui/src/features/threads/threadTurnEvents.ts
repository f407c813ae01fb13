// The agent servers' turn events into the thread store: starts and ends (their durations recorded once,
// the end announced on the store's events), failures, plans, token usage (running totals recorded as
// additions to the stored statistics, never twice) and rate limits.
import * as commands from "../../bridge/commands";
import { accountTokens, normalizeRateLimits, normalizeTokenUsage, type AppServerEventHandlers, type TokenTotals } from "./appServerEvents";
import { normalizePlan } from "./approvals";
import { isNonZeroStat, usageTotals } from "./threadAnswers";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";

type TurnHandlers = Pick<
  AppServerEventHandlers,
  "onTurnStarted" | "onTurnCompleted" | "onTurnError" | "onTurnPlanUpdated" | "onThreadTokenUsageUpdated" | "onAccountRateLimitsUpdated"
>;

// `filesChanged` announces the agent's changed files (a turn's end).
export function createTurnEventHandlers(runtime: ThreadRuntime, persistence: ThreadPersistence, filesChanged: () => void): TurnHandlers {
  const { dispatch, latest, memory, processing, ensure, messageActivity } = runtime;
  const turnStarts = new Map<string, number>();
  // The last turn whose duration was recorded, per thread.
  const recordedTurns = new Map<string, string>();
  const lastSeenTotals = new Map<string, TokenTotals>();
  const tokenBaselines = new Map<string, TokenTotals>();

  return {
    onTurnStarted: (workspaceId, threadId, turnId) => {
      ensure(workspaceId, threadId);
      if (memory.pendingInterrupts.has(threadId)) {
        memory.pendingInterrupts.delete(threadId);
        memory.interrupted.add(threadId);
        if (turnId) void commands.turnInterrupt(workspaceId, threadId, turnId).catch(() => undefined);
        return;
      }
      memory.interrupted.delete(threadId);
      turnStarts.set(threadId, Date.now());
      processing(threadId, true);
      if (turnId) dispatch({ type: "setActiveTurnId", threadId, turnId });
    },
    onTurnCompleted: (workspaceId, threadId, turnId) => {
      const start = turnStarts.get(threadId);
      turnStarts.delete(threadId);
      const duration = start === undefined ? undefined : Math.max(0, Math.round((Date.now() - start) / 1000));
      processing(threadId, false);
      dispatch({ type: "setActiveTurnId", threadId, turnId: null });
      memory.pendingInterrupts.delete(threadId);
      messageActivity();
      filesChanged();
      // A finished turn is stored at once rather than after the save's quiet time, so a reload or a closed page
      // right after the answer finds it stored.
      persistence.flushSaves(false, threadId);
      if (!memory.interrupted.has(threadId)) {
        const text = runtime.lastAgentText(threadId);
        runtime.store.events.emit("turnCompleted", workspaceId, threadId, text);
      }
      if (duration && turnId && recordedTurns.get(threadId) !== turnId) {
        recordedTurns.set(threadId, turnId);
        void persistence.addSessionStats(workspaceId, threadId, { duration });
      }
    },
    onTurnError: (workspaceId, threadId, _turnId, error) => {
      if (error.willRetry) {
        // A failure the agent retries by itself is progress of the running turn, shown beside "Working".
        dispatch({ type: "setRetryNotice", threadId, text: error.message || null });
        return;
      }
      ensure(workspaceId, threadId);
      processing(threadId, false);
      dispatch({ type: "markReviewing", threadId, isReviewing: false });
      dispatch({ type: "setActiveTurnId", threadId, turnId: null });
      runtime.addError(workspaceId, threadId, error.message ? `Turn failed: ${error.message}` : "Turn failed.");
    },
    onTurnPlanUpdated: (workspaceId, threadId, turnId, { explanation, plan }) => {
      ensure(workspaceId, threadId);
      dispatch({ type: "setThreadPlan", threadId, plan: normalizePlan(turnId, explanation, plan) });
    },
    onThreadTokenUsageUpdated: (workspaceId, threadId, raw) => {
      ensure(workspaceId, threadId);
      const usage = normalizeTokenUsage(raw);
      dispatch({ type: "setThreadTokenUsage", threadId, tokenUsage: usage });
      const summary = (latest().threadsByWorkspace[workspaceId] ?? []).find((entry) => entry.id === threadId);
      const step = accountTokens({
        totals: usageTotals(usage),
        lastSeen: lastSeenTotals.get(threadId),
        baseline: tokenBaselines.get(threadId),
        statsLoaded: memory.statsLoaded.has(threadId),
        hasStoredTokens: Boolean(summary && (isNonZeroStat(summary.inTokens) || isNonZeroStat(summary.outTokens) || isNonZeroStat(summary.cacheReadTokens))),
      });
      lastSeenTotals.set(threadId, step.lastSeen);
      if (step.baseline) tokenBaselines.set(threadId, step.baseline);
      if (step.record) {
        void persistence.addSessionStats(workspaceId, threadId, {
          inTokens: step.record.inputTokens,
          outTokens: step.record.outputTokens,
          cacheReadTokens: step.record.cachedInputTokens,
        });
      }
    },
    onAccountRateLimitsUpdated: (workspaceId, raw) => dispatch({ type: "setRateLimits", workspaceId, rateLimits: normalizeRateLimits(raw) }),
  };
}
