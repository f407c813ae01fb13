// The agent servers' events into the thread store: streamed messages, reasoning and tool output,
// items, turn starts and ends (their durations recorded once, the hooks other features follow),
// plans, token usage (running totals recorded as additions to the stored statistics, never twice)
// and approval requests.
import * as commands from "../../bridge/commands";
import type { AppServerEvent } from "../../bridge/types";
import { shouldKeepDebugEntry, type DebugEntry } from "../../services/debugLog";
import { accountTokens, normalizeRateLimits, normalizeTokenUsage, type AppServerEventHandlers, type TokenTotals } from "./appServerEvents";
import { normalizePlan } from "./approvals";
import { claudeLoginErrorFor, isNonZeroStat, usageTotals } from "./threadAnswers";
import type { ThreadApprovals } from "./threadApprovals";
import { asText, isObject, threadItemFromAgentItem, SANDBOX_FAILURE_NOTICE, SANDBOX_FAILURE_ROW } from "./threadItems";
import type { ThreadLifecycle } from "./threadLifecycle";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";

type Json = Record<string, unknown>;

// The agent's files count as changed this long after a file change or a turn's end.
const FILES_CHANGED_DELAY_MS = 150;

export function createThreadEvents(
  runtime: ThreadRuntime,
  deps: { persistence: ThreadPersistence; approvals: ThreadApprovals; lifecycle: ThreadLifecycle },
) {
  const { dispatch, latest, memory, processing, ensure, messageActivity, callHook, hasCustomName } = runtime;
  const options = runtime.options;
  const turnStarts = new Map<string, number>();
  // The last turn whose duration was recorded, per thread.
  const recordedTurns = new Map<string, string>();
  const lastSeenTotals = new Map<string, TokenTotals>();
  const tokenBaselines = new Map<string, TokenTotals>();
  let filesChangedTimer: ReturnType<typeof setTimeout> | null = null;

  function scheduleFilesChanged() {
    if (filesChangedTimer) clearTimeout(filesChangedTimer);
    filesChangedTimer = setTimeout(() => {
      filesChangedTimer = null;
      runtime.store.events.emit("agentFilesChanged");
    }, FILES_CHANGED_DELAY_MS);
  }

  function toolOutput(threadId: string, itemId: string, delta: string) {
    processing(threadId, true);
    dispatch({ type: "appendToolOutput", threadId, itemId, delta });
    messageActivity();
  }

  function itemEvent(workspaceId: string, threadId: string, item: Json, started: boolean) {
    ensure(workspaceId, threadId);
    if (started) processing(threadId, true);
    runtime.applyCollaboration(threadId, item);
    if (item.type === "enteredReviewMode") dispatch({ type: "markReviewing", threadId, isReviewing: true });
    if (item.type === "exitedReviewMode") {
      dispatch({ type: "markReviewing", threadId, isReviewing: false });
      processing(threadId, false);
    }
    const converted = threadItemFromAgentItem(item);
    if (converted) dispatch({ type: "upsertItem", threadId, item: converted });
    // One notice per thread when a command could not run for want of a sandbox, saying what to do.
    if (!started && converted?.kind === "tool" && converted.output?.startsWith(SANDBOX_FAILURE_ROW) && !memory.sandboxNoticed.has(threadId)) {
      memory.sandboxNoticed.add(threadId);
      runtime.addError(workspaceId, threadId, SANDBOX_FAILURE_NOTICE);
    }
    messageActivity();
    if (item.type === "fileChange") scheduleFilesChanged();
  }

  const handlers: AppServerEventHandlers = {
    onAppServerEvent: (event: AppServerEvent) => {
      const method = isObject(event.message) ? asText(event.message.method) : "";
      const entry: DebugEntry = {
        id: `${Date.now()}-server-event`,
        timestamp: Date.now(),
        source: method === "codex/stderr" ? "stderr" : "event",
        label: method || "event",
        payload: event,
      };
      // The log would drop the rest; handing it every streamed delta would cost a render each.
      if (shouldKeepDebugEntry(entry)) options().onDebug?.(entry);
    },
    onWorkspaceConnected: (workspaceId) => {
      callHook(() => options().onWorkspaceConnected?.(workspaceId));
      void deps.lifecycle.refreshAccountRateLimits(workspaceId);
    },
    onApprovalRequest: (request) => deps.approvals.receive(request),
    onAgentMessageDelta: ({ workspaceId, threadId, itemId, delta }) => {
      ensure(workspaceId, threadId);
      processing(threadId, true);
      dispatch({ type: "appendAgentDelta", workspaceId, threadId, itemId, delta, hasCustomName: hasCustomName(workspaceId, threadId) });
    },
    onAgentMessageCompleted: ({ workspaceId, threadId, itemId, text }) => {
      ensure(workspaceId, threadId);
      dispatch({ type: "completeAgentMessage", workspaceId, threadId, itemId, text, hasCustomName: hasCustomName(workspaceId, threadId) });
      dispatch({ type: "setLastAgentMessage", threadId, text, timestamp: Date.now() });
      const loginError = claudeLoginErrorFor(text);
      if (loginError) dispatch({ type: "addErrorMessage", threadId, text: loginError });
      processing(threadId, false);
      runtime.setLastActivity(workspaceId, threadId);
      messageActivity();
      if (!runtime.isActiveThread(workspaceId, threadId)) dispatch({ type: "markUnread", threadId, hasUnread: true });
      // The turn's end is announced once, by "turn/completed"; a Claude turn sends that too.
    },
    onAgentMessageSegmentCompleted: ({ workspaceId, threadId, itemId, text }) => {
      ensure(workspaceId, threadId);
      dispatch({ type: "completeAgentMessage", workspaceId, threadId, itemId, text, hasCustomName: hasCustomName(workspaceId, threadId) });
      messageActivity();
    },
    onItemStarted: (workspaceId, threadId, item) => itemEvent(workspaceId, threadId, item, true),
    onItemCompleted: (workspaceId, threadId, item) => itemEvent(workspaceId, threadId, item, false),
    onReasoningSummaryDelta: (_, threadId, itemId, delta) => dispatch({ type: "appendReasoningSummary", threadId, itemId, delta }),
    onReasoningTextDelta: (_, threadId, itemId, delta) => dispatch({ type: "appendReasoningContent", threadId, itemId, delta }),
    onCommandOutputDelta: (_, threadId, itemId, delta) => toolOutput(threadId, itemId, delta),
    onFileChangeOutputDelta: (_, threadId, itemId, delta) => toolOutput(threadId, itemId, delta),
    onTerminalInteraction: (_, threadId, itemId, stdin) => {
      if (!stdin) return;
      let text = stdin.replace(/\r\n/g, "\n");
      if (!text.endsWith("\n")) text += "\n";
      toolOutput(threadId, itemId, `\n[stdin]\n${text}`);
    },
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
      scheduleFilesChanged();
      if (!memory.interrupted.has(threadId)) {
        const text = runtime.lastAgentText(threadId);
        runtime.store.events.emit("turnCompleted", workspaceId, threadId, text);
      }
      if (duration && turnId && recordedTurns.get(threadId) !== turnId) {
        recordedTurns.set(threadId, turnId);
        void deps.persistence.addSessionStats(workspaceId, threadId, { duration });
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
        void deps.persistence.addSessionStats(workspaceId, threadId, {
          inTokens: step.record.inputTokens,
          outTokens: step.record.outputTokens,
          cacheReadTokens: step.record.cachedInputTokens,
        });
      }
    },
    onAccountRateLimitsUpdated: (workspaceId, raw) => dispatch({ type: "setRateLimits", workspaceId, rateLimits: normalizeRateLimits(raw) }),
  };

  return {
    handlers,
    // Cancels the pending files-changed notice.
    dispose() {
      if (filesChangedTimer) clearTimeout(filesChangedTimer);
      filesChangedTimer = null;
    },
  };
}
