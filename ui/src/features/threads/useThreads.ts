// The page's model of every agent conversation: the thread store, the router of agent events into it,
// the thread operations (start, resume, list, send, interrupt, review, approvals) and the history
// kept in the local database. Created once by the workbench.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { bridge } from "../../bridge/transport";
import type { AccessMode, AppServerEvent, WorkspaceInfo } from "../../bridge/types";
import { trackPromptEvent, useAnalytics } from "../../services/analytics";
import { debugEntryId, shouldKeepDebugEntry, type DebugEntry, type DebugSource } from "../../services/debugLog";
import {
  accountTokens,
  normalizeRateLimits,
  normalizeTokenUsage,
  read,
  useAppServerEvents,
  type AppServerEventHandlers,
  type TokenTotals,
} from "./appServerEvents";
import { extractCommand, matchesPrefix, normalizePlan } from "./approvals";
import { isPageOnlyThread, itemsFromHistoryRows, sessionsFromBranchHistory, toEnvelopes } from "./history";
import { expandCustomPrompt, type CustomPrompt } from "./promptExpansion";
import { CUSTOM_NAMES_KEY, LAST_ACTIVITY_KEY, PIN_LIMIT, PINNED_KEY, readMap, threadKey, writeMap } from "./threadLocalMaps";
import { asText, collabReceivers, collabSender, isObject, threadItemFromAgentItem, type ThreadItem } from "./threadItems";
import { newestAssistantText, preferLocalItems, statusOf, type ApprovalRequest, type ThreadAction, type ThreadState } from "./threadReducer";
import { useThreadStore } from "./threadStore";

type Json = Record<string, unknown>;

export const SAVE_DELAY_MS = 800;
const FILES_CHANGED_DELAY_MS = 150;
const PAGE_SIZE = 20;
// A keepalive request may carry at most 64 KiB; a larger last save goes as an ordinary request.
const KEEPALIVE_LIMIT = 60_000;

export interface WorkStep {
  id: string;
  text: string;
  state: "loading" | "done" | "error";
  detail?: string;
  branchName?: string;
  verificationItems?: unknown[];
}

export interface SendOptions {
  skipPromptExpansion?: boolean;
  planMode?: boolean;
  skipSupervisor?: boolean;
  messageAlreadyAdded?: boolean;
  origin?: "supervisor";
}

export interface UseThreadsOptions {
  activeWorkspace: WorkspaceInfo | null;
  workspaces: WorkspaceInfo[];
  onWorkspaceConnected?: (workspaceId: string) => void;
  onMessageActivity?: () => void;
  onAgentFilesChanged?: () => void;
  onTurnCompleted?: (workspaceId: string, threadId: string, lastAgentText?: string) => void;
  onTurnInterrupted?: (workspaceId: string, threadId: string, lastAgentText?: string) => void;
  onDebug?: (entry: DebugEntry) => void;
  getWorkspaceAgentProvider?: (workspaceId: string) => string | undefined;
  model: string | null;
  accessMode: AccessMode;
  planModeByThread?: Record<string, boolean>;
  isHandoffEnabled?: (workspaceId: string) => boolean;
  customPrompts: CustomPrompt[];
  onUserMessageBeforeAgent?: (args: { workspace: WorkspaceInfo; threadId: string; userPrompt: string; images: string[] }) => Promise<{ agentText?: string } | void>;
}

const threadIdOf = (answer: unknown): string => {
  const source = isObject(answer) ? answer : {};
  const result = isObject(source.result) ? source.result : {};
  const thread = isObject(result.thread) ? result.thread : isObject(source.thread) ? source.thread : {};
  return asText(thread.id);
};

const turnIdOf = (answer: unknown): string => {
  const source = isObject(answer) ? answer : {};
  const result = isObject(source.result) ? source.result : {};
  const turn = isObject(result.turn) ? result.turn : isObject(source.turn) ? source.turn : {};
  return asText(turn.id);
};

const requestErrorText = (answer: unknown): string | null => {
  if (!isObject(answer) || answer.error === undefined || answer.error === null) return null;
  const error = answer.error;
  if (typeof error === "string") return error;
  if (isObject(error) && typeof error.message === "string") return error.message;
  return "Request failed.";
};

export function threadTimestampMs(thread: Json, now = Date.now()): number {
  const raw = thread.updatedAt ?? thread.updated_at ?? thread.createdAt ?? thread.created_at;
  const value = typeof raw === "string" ? Number(raw) : raw;
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return now;
  return value < 1_000_000_000_000 ? value * 1000 : value;
}

export const normalizeWorkspacePath = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "");

const totalsOf = (usage: ReturnType<typeof normalizeTokenUsage>): TokenTotals => ({
  inputTokens: usage.total.inputTokens,
  outputTokens: usage.total.outputTokens,
  cachedInputTokens: usage.total.cachedInputTokens,
});

const nonZero = (value: string | null) => value !== null && value !== "" && value !== "0" && Number(value) !== 0;

export function useThreads(options: UseThreadsOptions) {
  const analytics = useAnalytics();
  const opts = useRef(options);
  opts.current = options;

  // ---- memories beside the store ----
  const loaded = useRef(new Set<string>());
  const statsLoaded = useRef(new Set<string>());
  const turnStarts = useRef(new Map<string, number>());
  const recordedTurns = useRef(new Map<string, string>());
  const interrupted = useRef(new Set<string>());
  const pendingInterrupts = useRef(new Set<string>());
  const lastSeenTotals = useRef(new Map<string, TokenTotals>());
  const tokenBaselines = useRef(new Map<string, TokenTotals>());
  const rememberedPrefixes = useRef(new Map<string, string[][]>());
  const branchIds = useRef(new Map<string, string>());
  const sessionStarts = useRef(new Map<string, Promise<string | null>>());
  const filesChangedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saveTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const customNames = useRef(readMap<string>(CUSTOM_NAMES_KEY));
  const pins = useRef(readMap<number>(PINNED_KEY));
  const lastActivity = useRef(readMap<Record<string, number>>(LAST_ACTIVITY_KEY));
  const [sessionStartingByWorkspace, setSessionStarting] = useState<Record<string, boolean>>({});
  const [pinVersion, setPinVersion] = useState(0);
  const [progressTextByWorkspace, setProgressText] = useState<Record<string, string>>({});
  // Approvals that arrived before the event socket last reconnected: their agent may be gone.
  const [staleApprovals, setStaleApprovals] = useState<Set<string>>(new Set());

  // ---- debug entries and hooks ----
  const debug = useCallback((source: DebugSource, label: string, payload?: unknown) => {
    opts.current.onDebug?.({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
  }, []);
  const callHook = useCallback((hook: (() => void) | undefined) => {
    try {
      hook?.();
    } catch (error) {
      console.warn("[threads] hook failed", error);
    }
  }, []);
  const messageActivity = useCallback(() => callHook(opts.current.onMessageActivity), [callHook]);
  const report = useCallback(
    async <T,>(label: string, payload: unknown, call: () => Promise<T>): Promise<T> => {
      debug("client", label, payload);
      try {
        const answer = await call();
        debug("server", `${label} response`, answer);
        return answer;
      } catch (error) {
        debug("error", `${label} error`, errorText(error));
        throw error;
      }
    },
    [debug],
  );

  // ---- history saves: every thread whose items changed is written 800 ms after its last change ----
  const saveRef = useRef<(threadId: string, keepalive: boolean) => Promise<void>>(async () => undefined);
  const scheduleSave = useCallback((threadId: string) => {
    if (isPageOnlyThread(threadId)) return;
    const timers = saveTimers.current;
    const previous = timers.get(threadId);
    if (previous) clearTimeout(previous);
    timers.set(
      threadId,
      setTimeout(() => {
        timers.delete(threadId);
        void saveRef.current(threadId, false);
      }, SAVE_DELAY_MS),
    );
  }, []);
  const flushSaves = useCallback((keepalive: boolean, only?: string) => {
    for (const [threadId, timer] of [...saveTimers.current]) {
      if (only && threadId !== only) continue;
      clearTimeout(timer);
      saveTimers.current.delete(threadId);
      void saveRef.current(threadId, keepalive);
    }
  }, []);

  const onStoreChange = useCallback(
    (previous: ThreadState, next: ThreadState, action: ThreadAction) => {
      // Items that came from the database need no write back.
      if (action.type === "hydrateLocalDbHistory" || action.type === "setThreadItems") return;
      if (next.itemsByThread !== previous.itemsByThread) {
        for (const threadId of Object.keys(next.itemsByThread)) {
          if (next.itemsByThread[threadId] !== previous.itemsByThread[threadId] && next.itemsByThread[threadId].length > 0) scheduleSave(threadId);
        }
      }
      if (action.type === "setThreadName" && next.itemsByThread[action.threadId]?.length) scheduleSave(action.threadId);
    },
    [scheduleSave],
  );
  const store = useThreadStore(onStoreChange);
  const { dispatch, latest } = store;

  const workspaceById = useCallback((id: string) => opts.current.workspaces.find((workspace) => workspace.id === id) ?? (opts.current.activeWorkspace?.id === id ? opts.current.activeWorkspace : null), []);
  const workspaceOfThread = useCallback(
    (threadId: string): WorkspaceInfo | null => {
      const state = latest();
      for (const [workspaceId, list] of Object.entries(state.threadsByWorkspace)) {
        if (list.some((summary) => summary.id === threadId) || state.activeThreadIdByWorkspace[workspaceId] === threadId) return workspaceById(workspaceId);
      }
      return null;
    },
    [latest, workspaceById],
  );
  const hasCustomName = useCallback((workspaceId: string, threadId: string) => Boolean(customNames.current[threadKey(workspaceId, threadId)]), []);
  const isActiveThread = useCallback(
    (workspaceId: string, threadId: string) => opts.current.activeWorkspace?.id === workspaceId && latest().activeThreadIdByWorkspace[workspaceId] === threadId,
    [latest],
  );
  const lastAgentText = useCallback(
    (threadId: string): string | undefined => {
      const state = latest();
      const text = (newestAssistantText(state.itemsByThread[threadId] ?? []) ?? state.lastAgentMessageByThread[threadId]?.text ?? "").trim();
      return text || undefined;
    },
    [latest],
  );
  const setLastActivity = useCallback((workspaceId: string, threadId: string, time = Date.now()) => {
    const map = lastActivity.current;
    map[workspaceId] = { ...(map[workspaceId] ?? {}), [threadId]: time };
    writeMap(LAST_ACTIVITY_KEY, map);
  }, []);
  const addError = useCallback(
    (workspaceId: string, threadId: string, text: string) => {
      dispatch({ type: "addErrorMessage", threadId, text: text || "Something went wrong." });
      if (!isActiveThread(workspaceId, threadId)) dispatch({ type: "markUnread", threadId, hasUnread: true });
      messageActivity();
    },
    [dispatch, isActiveThread, messageActivity],
  );

  // ---- history in the local database ----
  const ensureHistoryBranch = useCallback(async (workspace: WorkspaceInfo): Promise<string | null> => {
    const cached = branchIds.current.get(workspace.id);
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
      branchIds.current.set(workspace.id, id);
      return id;
    } catch (error) {
      console.warn("[chatDb] branch_ensure failed:", error);
      return null;
    }
  }, []);

  const ensureHistorySession = useCallback(
    async (workspace: WorkspaceInfo, threadId: string, codingAgent: string | null, model: string | null) => {
      if (isPageOnlyThread(threadId)) return;
      const branchId = await ensureHistoryBranch(workspace);
      if (!branchId) return;
      try {
        await commands.dbSessionCreate({
          branchId,
          sessionId: threadId,
          title: null,
          codingAgent: codingAgent || workspace.settings?.agentProvider || "codex",
          model,
        });
      } catch (error) {
        console.warn("[chatDb] ensure agent session failed:", error);
      }
    },
    [ensureHistoryBranch],
  );

  saveRef.current = async (threadId: string, keepalive: boolean) => {
    const state = latest();
    const items = state.itemsByThread[threadId] ?? [];
    if (isPageOnlyThread(threadId) || items.length === 0) return;
    const workspace = workspaceOfThread(threadId);
    if (!workspace) return;
    // On page close nothing can be awaited: only a known branch is written.
    const branchId = keepalive ? (branchIds.current.get(workspace.id) ?? null) : await ensureHistoryBranch(workspace);
    if (!branchId) return;
    const summary = (state.threadsByWorkspace[workspace.id] ?? []).find((entry) => entry.id === threadId);
    const custom = customNames.current[threadKey(workspace.id, threadId)]?.trim();
    const title = custom || summary?.name || null;
    const envelopes = toEnvelopes(items);
    const sessionArgs = {
      branchId,
      sessionId: threadId,
      title,
      codingAgent: workspace.settings?.agentProvider === "claude" ? "claude" : "codex",
      model: opts.current.model,
    };
    try {
      if (keepalive) {
        const fits = JSON.stringify(envelopes).length < KEEPALIVE_LIMIT;
        void commands.dbSessionCreate(sessionArgs, { keepalive: true }).catch(() => undefined);
        void commands.dbSessionMessagesReplace(threadId, envelopes, { keepalive: fits }).catch(() => undefined);
        return;
      }
      await commands.dbSessionCreate(sessionArgs);
      await commands.dbSessionMessagesReplace(threadId, envelopes);
    } catch {
      // The next change tries again.
    }
  };

  // ---- statistics ----
  const loadSessionStats = useCallback(
    async (workspaceId: string, threadId: string) => {
      if (isPageOnlyThread(threadId)) return;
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
        statsLoaded.current.add(threadId);
      } catch {
        // Statistics stay as they were.
      }
    },
    [dispatch],
  );
  const addSessionStats = useCallback(
    async (workspaceId: string, threadId: string, stats: Parameters<typeof commands.dbSessionUpdateStats>[1]) => {
      try {
        await commands.dbSessionUpdateStats(threadId, stats);
        await loadSessionStats(workspaceId, threadId);
      } catch {
        // The summary keeps its old statistics.
      }
    },
    [loadSessionStats],
  );

  const refreshAccountRateLimits = useCallback(
    async (workspaceId?: string) => {
      const id = workspaceId ?? opts.current.activeWorkspace?.id;
      if (!id) return;
      try {
        const answer = await report("account/rateLimits/read", { workspaceId: id }, () => commands.accountRateLimits(id));
        const result = isObject(answer?.result) ? answer.result : {};
        const limits = read(result, "rateLimits") ?? read(answer ?? {}, "rateLimits");
        if (isObject(limits)) dispatch({ type: "setRateLimits", workspaceId: id, rateLimits: normalizeRateLimits(limits) });
      } catch {
        // Written to the debug log.
      }
    },
    [dispatch, report],
  );

  // ---- the router's handlers ----
  const applyCollaboration = useCallback(
    (threadId: string, item: Json) => {
      if (item.type !== "collabToolCall" && item.type !== "collabAgentToolCall") return;
      const sender = collabSender(item) || threadId;
      for (const receiver of collabReceivers(item)) {
        const parents = latest().threadParentById;
        if (receiver === sender || parents[receiver]) continue;
        let cursor: string | undefined = sender;
        let cycle = false;
        for (let steps = 0; cursor && steps < 1000; steps += 1) {
          if (cursor === receiver) {
            cycle = true;
            break;
          }
          cursor = parents[cursor];
        }
        if (!cycle) dispatch({ type: "setThreadParent", threadId: receiver, parentId: sender });
      }
    },
    [dispatch, latest],
  );

  const scheduleFilesChanged = useCallback(() => {
    if (filesChangedTimer.current) clearTimeout(filesChangedTimer.current);
    filesChangedTimer.current = setTimeout(() => {
      filesChangedTimer.current = null;
      callHook(opts.current.onAgentFilesChanged);
    }, FILES_CHANGED_DELAY_MS);
  }, [callHook]);

  const processing = useCallback(
    (threadId: string, isProcessing: boolean) => dispatch({ type: "markProcessing", threadId, isProcessing, timestamp: Date.now() }),
    [dispatch],
  );
  const ensure = useCallback((workspaceId: string, threadId: string) => dispatch({ type: "ensureThread", workspaceId, threadId }), [dispatch]);

  const respond = useCallback(async (request: ApprovalRequest, decision: "accept" | "decline") => {
    await commands.respondToServerRequest(request.workspace_id, request.request_id, decision);
  }, []);

  const handlers = useMemo<AppServerEventHandlers>(
    () => ({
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
        if (shouldKeepDebugEntry(entry)) opts.current.onDebug?.(entry);
      },
      onWorkspaceConnected: (workspaceId) => {
        try {
          opts.current.onWorkspaceConnected?.(workspaceId);
        } catch (error) {
          console.warn("[threads] hook failed", error);
        }
        void refreshAccountRateLimits(workspaceId);
      },
      onApprovalRequest: (request) => {
        const command = extractCommand(request.params);
        const prefixes = rememberedPrefixes.current.get(request.workspace_id) ?? [];
        if (command && prefixes.some((prefix) => matchesPrefix(command.tokens, prefix))) {
          void respond(request, "accept").catch(() => undefined);
          return;
        }
        dispatch({ type: "addApproval", approval: request });
      },
      onAgentMessageDelta: ({ workspaceId, threadId, itemId, delta }) => {
        ensure(workspaceId, threadId);
        processing(threadId, true);
        dispatch({ type: "appendAgentDelta", workspaceId, threadId, itemId, delta, hasCustomName: hasCustomName(workspaceId, threadId) });
      },
      onAgentMessageCompleted: ({ workspaceId, threadId, itemId, text }) => {
        ensure(workspaceId, threadId);
        dispatch({ type: "completeAgentMessage", workspaceId, threadId, itemId, text, hasCustomName: hasCustomName(workspaceId, threadId) });
        dispatch({ type: "setLastAgentMessage", threadId, text, timestamp: Date.now() });
        processing(threadId, false);
        setLastActivity(workspaceId, threadId);
        messageActivity();
        if (!isActiveThread(workspaceId, threadId)) dispatch({ type: "markUnread", threadId, hasUnread: true });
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
        if (pendingInterrupts.current.has(threadId)) {
          pendingInterrupts.current.delete(threadId);
          interrupted.current.add(threadId);
          if (turnId) void commands.turnInterrupt(workspaceId, threadId, turnId).catch(() => undefined);
          return;
        }
        interrupted.current.delete(threadId);
        turnStarts.current.set(threadId, Date.now());
        processing(threadId, true);
        if (turnId) dispatch({ type: "setActiveTurnId", threadId, turnId });
      },
      onTurnCompleted: (workspaceId, threadId, turnId) => {
        const start = turnStarts.current.get(threadId);
        turnStarts.current.delete(threadId);
        const duration = start === undefined ? undefined : Math.max(0, Math.round((Date.now() - start) / 1000));
        processing(threadId, false);
        dispatch({ type: "setActiveTurnId", threadId, turnId: null });
        pendingInterrupts.current.delete(threadId);
        messageActivity();
        scheduleFilesChanged();
        if (!interrupted.current.has(threadId)) {
          const text = lastAgentText(threadId);
          callHook(() => opts.current.onTurnCompleted?.(workspaceId, threadId, text));
        }
        if (duration && turnId && recordedTurns.current.get(threadId) !== turnId) {
          recordedTurns.current.set(threadId, turnId);
          void addSessionStats(workspaceId, threadId, { duration });
        }
      },
      onTurnError: (workspaceId, threadId, _turnId, error) => {
        if (error.willRetry) return;
        ensure(workspaceId, threadId);
        processing(threadId, false);
        dispatch({ type: "markReviewing", threadId, isReviewing: false });
        dispatch({ type: "setActiveTurnId", threadId, turnId: null });
        addError(workspaceId, threadId, error.message ? `Turn failed: ${error.message}` : "Turn failed.");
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
          totals: totalsOf(usage),
          lastSeen: lastSeenTotals.current.get(threadId),
          baseline: tokenBaselines.current.get(threadId),
          statsLoaded: statsLoaded.current.has(threadId),
          hasStoredTokens: Boolean(summary && (nonZero(summary.inTokens) || nonZero(summary.outTokens) || nonZero(summary.cacheReadTokens))),
        });
        lastSeenTotals.current.set(threadId, step.lastSeen);
        if (step.baseline) tokenBaselines.current.set(threadId, step.baseline);
        if (step.record) {
          void addSessionStats(workspaceId, threadId, {
            inTokens: step.record.inputTokens,
            outTokens: step.record.outputTokens,
            cacheReadTokens: step.record.cachedInputTokens,
          });
        }
      },
      onAccountRateLimitsUpdated: (workspaceId, raw) => dispatch({ type: "setRateLimits", workspaceId, rateLimits: normalizeRateLimits(raw) }),
    }),
    // The handlers read everything through references; they are made once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  function toolOutput(threadId: string, itemId: string, delta: string) {
    processing(threadId, true);
    dispatch({ type: "appendToolOutput", threadId, itemId, delta });
    messageActivity();
  }

  function itemEvent(workspaceId: string, threadId: string, item: Json, started: boolean) {
    ensure(workspaceId, threadId);
    if (started) processing(threadId, true);
    applyCollaboration(threadId, item);
    if (item.type === "enteredReviewMode") dispatch({ type: "markReviewing", threadId, isReviewing: true });
    if (item.type === "exitedReviewMode") {
      dispatch({ type: "markReviewing", threadId, isReviewing: false });
      processing(threadId, false);
    }
    const converted = threadItemFromAgentItem(item);
    if (converted) dispatch({ type: "upsertItem", threadId, item: converted });
    messageActivity();
    if (item.type === "fileChange") scheduleFilesChanged();
  }

  useAppServerEvents(handlers);

  // ---- resuming, starting and listing threads ----
  const resumeThread = useCallback(
    async (workspaceId: string, threadId: string, force = false): Promise<Json | null> => {
      if (!threadId || (loaded.current.has(threadId) && !force)) return null;
      try {
        const answer = await report("thread/resume", { workspaceId, threadId }, () => commands.resumeThread(workspaceId, threadId));
        const result = isObject(answer?.result) ? answer.result : {};
        const thread = isObject(result.thread) ? result.thread : isObject(answer?.thread) ? answer.thread : null;
        if (thread) {
          const turns = Array.isArray(thread.turns) ? thread.turns.filter(isObject) : [];
          const turnItems = turns.flatMap((turn) => (Array.isArray(turn.items) ? turn.items.filter(isObject) : []));
          for (const item of turnItems) applyCollaboration(threadId, item);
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
          if (!hasCustomName(workspaceId, threadId) && preview) dispatch({ type: "setThreadName", workspaceId, threadId, name: preview });
          const text = newestAssistantText(keepLocal ? local : stored) ?? preview;
          if (text) dispatch({ type: "setLastAgentMessage", threadId, text, timestamp: threadTimestampMs(thread) });
          // A turn the backend no longer runs (after a restart) ends here.
          const lastTurn = turns.at(-1);
          if (statusOf(latest(), threadId).isProcessing && asText(lastTurn?.status) !== "inProgress") {
            processing(threadId, false);
            dispatch({ type: "setActiveTurnId", threadId, turnId: null });
          }
        }
        loaded.current.add(threadId);
        return thread;
      } catch {
        return null;
      }
    },
    [applyCollaboration, dispatch, hasCustomName, latest, processing, report],
  );

  const setActiveThreadId = useCallback(
    (threadId: string | null, workspaceId?: string) => {
      const id = workspaceId ?? opts.current.activeWorkspace?.id;
      if (!id) return;
      const previous = latest().activeThreadIdByWorkspace[id];
      if (previous && previous !== threadId) flushSaves(false, previous);
      dispatch({ type: "setActiveThreadId", workspaceId: id, threadId });
      if (!threadId) return;
      void loadSessionStats(id, threadId);
      void resumeThread(id, threadId);
    },
    [dispatch, flushSaves, latest, loadSessionStats, resumeThread],
  );

  const planModeFor = useCallback((workspaceId: string, threadId?: string | null) => {
    if (opts.current.isHandoffEnabled?.(workspaceId)) return false;
    return threadId ? (opts.current.planModeByThread?.[threadId] ?? false) : false;
  }, []);

  const runSessionStart = useCallback(<T,>(workspaceId: string, announce: boolean, body: () => Promise<T>): Promise<T> => {
    const running = sessionStarts.current.get(workspaceId);
    if (running) return running as Promise<T>;
    if (announce) setSessionStarting((current) => ({ ...current, [workspaceId]: true }));
    const promise = body().finally(() => {
      sessionStarts.current.delete(workspaceId);
      if (announce)
        setSessionStarting((current) => {
          const next = { ...current };
          delete next[workspaceId];
          return next;
        });
    });
    sessionStarts.current.set(workspaceId, promise as Promise<string | null>);
    return promise;
  }, []);

  const startThreadNow = useCallback(
    async (workspaceId: string, activate: boolean, planMode?: boolean): Promise<string | null> => {
      const mode = planMode ?? planModeFor(workspaceId, latest().activeThreadIdByWorkspace[workspaceId]);
      const answer = await report("thread/start", { workspaceId, planMode: mode }, () => commands.startThread(workspaceId, mode));
      const threadId = threadIdOf(answer);
      if (!threadId) return null;
      ensure(workspaceId, threadId);
      if (activate) dispatch({ type: "setActiveThreadId", workspaceId, threadId });
      loaded.current.add(threadId);
      const workspace = workspaceById(workspaceId);
      if (workspace && opts.current.activeWorkspace?.id === workspaceId) {
        void ensureHistorySession(workspace, threadId, workspace.settings?.agentProvider ?? null, opts.current.model);
      }
      return threadId;
    },
    [dispatch, ensure, ensureHistorySession, latest, planModeFor, report, workspaceById],
  );

  const startThreadForWorkspace = useCallback(
    (workspaceId: string, startOptions: { activate?: boolean; planMode?: boolean } = {}) =>
      runSessionStart(workspaceId, true, () => startThreadNow(workspaceId, startOptions.activate ?? true, startOptions.planMode)),
    [runSessionStart, startThreadNow],
  );

  const startThread = useCallback(async () => {
    const workspace = opts.current.activeWorkspace;
    return workspace ? startThreadForWorkspace(workspace.id) : null;
  }, [startThreadForWorkspace]);

  const bootstrapWorkspaceSession = useCallback(
    (workspaceId: string, prepare?: () => Promise<void>) =>
      runSessionStart(workspaceId, true, async () => {
        await prepare?.();
        return startThreadNow(workspaceId, true);
      }),
    [runSessionStart, startThreadNow],
  );

  const syncWorkspaceAgentSession = useCallback(
    (workspaceId: string, body: () => Promise<void>) => runSessionStart(workspaceId, false, async () => (await body(), null)),
    [runSessionStart],
  );

  // The active thread, resumed or started as needed; null when there is none to send to.
  const ensureActiveThread = useCallback(async (): Promise<string | null> => {
    const workspace = opts.current.activeWorkspace;
    if (!workspace) return null;
    const active = latest().activeThreadIdByWorkspace[workspace.id];
    if (active) {
      if (!loaded.current.has(active)) await resumeThread(workspace.id, active);
      return active;
    }
    try {
      return await startThreadForWorkspace(workspace.id);
    } catch (error) {
      const tempId = `temp-${Date.now()}`;
      ensure(workspace.id, tempId);
      dispatch({ type: "setActiveThreadId", workspaceId: workspace.id, threadId: tempId });
      dispatch({ type: "addErrorMessage", threadId: tempId, text: errorText(error) || "Something went wrong." });
      messageActivity();
      return null;
    }
  }, [dispatch, ensure, latest, messageActivity, resumeThread, startThreadForWorkspace]);

  const refreshThread = useCallback((workspaceId: string, threadId: string) => resumeThread(workspaceId, threadId, true), [resumeThread]);

  const resetWorkspaceThreads = useCallback(
    (workspaceId: string) => {
      const state = latest();
      for (const summary of state.threadsByWorkspace[workspaceId] ?? []) loaded.current.delete(summary.id);
      const active = state.activeThreadIdByWorkspace[workspaceId];
      if (active) loaded.current.delete(active);
    },
    [latest],
  );

  const providerOf = (threadId: string) => (threadId.startsWith("claude-") ? "claude" : "codex");
  const modelFor = (provider: string) => {
    const model = opts.current.model;
    if (!model) return null;
    const isClaude = model.startsWith("claude-") || ["opus", "sonnet", "haiku"].includes(model);
    return isClaude === (provider === "claude") ? model : null;
  };

  // ---- sending ----
  const sendToAgent = useCallback(
    async (workspace: WorkspaceInfo, threadId: string, text: string, images: string[], planMode: boolean, model: string | null) => {
      pendingInterrupts.current.delete(threadId);
      interrupted.current.delete(threadId);
      processing(threadId, true);
      console.info("[task-supervisor] starting coding agent", { workspaceId: workspace.id, threadId, agentTextLength: text.length });
      try {
        const answer = await report("turn/start", { workspaceId: workspace.id, threadId, model }, () =>
          commands.sendUserMessage(workspace.id, threadId, text, {
            model,
            accessMode: opts.current.accessMode,
            images,
            workspacePath: workspace.path ?? null,
            planMode,
          }),
        );
        const error = requestErrorText(answer);
        const turnId = turnIdOf(answer);
        if (error !== null || !turnId) {
          processing(threadId, false);
          dispatch({ type: "setActiveTurnId", threadId, turnId: null });
          addError(workspace.id, threadId, error !== null ? `Turn failed to start: ${error}` : "Turn failed to start.");
          return false;
        }
        dispatch({ type: "setActiveTurnId", threadId, turnId });
        return true;
      } catch (error) {
        processing(threadId, false);
        dispatch({ type: "setActiveTurnId", threadId, turnId: null });
        addError(workspace.id, threadId, errorText(error));
        return false;
      }
    },
    [addError, dispatch, processing, report],
  );

  // Runs the supervisor's hook when it applies; answers the text for the agent, or null when it failed.
  const superviseText = useCallback(
    async (workspace: WorkspaceInfo, threadId: string, text: string, images: string[], runs: boolean): Promise<string | null> => {
      if (!runs) return text;
      try {
        const answer = await opts.current.onUserMessageBeforeAgent?.({ workspace, threadId, userPrompt: text, images });
        const agentText = answer?.agentText?.trim();
        return agentText || text;
      } catch (error) {
        processing(threadId, false);
        addError(workspace.id, threadId, errorText(error));
        return null;
      }
    },
    [addError, processing],
  );

  // Answers whether the agent took the message.
  const sendUserMessageToThread = useCallback(
    async (workspace: WorkspaceInfo, threadId: string, rawText: string, images: string[] = [], sendOptions: SendOptions = {}): Promise<boolean> => {
      let text = rawText.trim();
      if (!text && images.length === 0) return false;
      if (!sendOptions.skipPromptExpansion) {
        const expansion = expandCustomPrompt(text, opts.current.customPrompts);
        if (expansion && "error" in expansion) {
          addError(workspace.id, threadId, expansion.error);
          return false;
        }
        if (expansion) text = expansion.expanded;
      }
      const planMode = opts.current.isHandoffEnabled?.(workspace.id) ? false : (sendOptions.planMode ?? opts.current.planModeByThread?.[threadId] ?? false);
      const provider = providerOf(threadId);
      const model = modelFor(provider);
      await ensureHistorySession(workspace, threadId, provider, model);
      const supervised = Boolean(opts.current.onUserMessageBeforeAgent) && workspace.kind === "worktree" && !sendOptions.skipSupervisor && text.trim() !== "";
      setLastActivity(workspace.id, threadId);
      if (!sendOptions.messageAlreadyAdded) {
        trackPromptEvent(analytics, { model, hasImages: images.length > 0, promptLength: text.length });
        dispatch({
          type: "addUserMessage",
          workspaceId: workspace.id,
          threadId,
          text,
          images,
          messageId: `${Date.now()}-user`,
          hasCustomName: hasCustomName(workspace.id, threadId),
          origin: sendOptions.origin,
        });
      }
      if (!supervised) processing(threadId, true);
      messageActivity();
      const agentText = await superviseText(workspace, threadId, text, images, supervised);
      if (agentText === null) return false;
      return sendToAgent(workspace, threadId, agentText, images, planMode, model);
    },
    [analytics, addError, dispatch, ensureHistorySession, hasCustomName, messageActivity, processing, sendToAgent, setLastActivity, superviseText],
  );

  // Whether the text can be sent as it stands: an expansion error is shown and the caller keeps the draft.
  const checkPromptExpansion = useCallback((text: string): string | null => {
    const expansion = expandCustomPrompt(text.trim(), opts.current.customPrompts);
    return expansion && "error" in expansion ? expansion.error : null;
  }, []);

  // Answers whether the agent took the message; a failure is shown in the thread.
  const sendUserMessage = useCallback(
    async (rawText: string, images: string[] = []): Promise<boolean> => {
      const workspace = opts.current.activeWorkspace;
      if (!workspace) throw new Error("No active workspace. Please select a workspace first.");
      let text = rawText.trim();
      if (!text && images.length === 0) return false;
      const expansion = expandCustomPrompt(text, opts.current.customPrompts);
      if (expansion && "error" in expansion) {
        const active = latest().activeThreadIdByWorkspace[workspace.id];
        if (active) addError(workspace.id, active, expansion.error);
        else debug("error", "prompt/expand error", expansion.error);
        return false;
      }
      if (expansion) text = expansion.expanded;
      const threadId = await ensureActiveThread();
      if (!threadId) return false;
      return sendUserMessageToThread(workspace, threadId, text, images, { skipPromptExpansion: true });
    },
    [addError, debug, ensureActiveThread, latest, sendUserMessageToThread],
  );

  const interruptTurn = useCallback(async () => {
    const workspace = opts.current.activeWorkspace;
    const threadId = workspace ? latest().activeThreadIdByWorkspace[workspace.id] : null;
    if (!workspace || !threadId) return;
    const turnId = latest().activeTurnIdByThread[threadId] ?? null;
    processing(threadId, false);
    dispatch({ type: "setActiveTurnId", threadId, turnId: null });
    dispatch({ type: "addAssistantMessage", threadId, text: "Session stopped." });
    interrupted.current.add(threadId);
    if (!turnId) pendingInterrupts.current.add(threadId);
    const text = lastAgentText(threadId);
    callHook(() => opts.current.onTurnInterrupted?.(workspace.id, threadId, text));
    try {
      await report("turn/interrupt", { workspaceId: workspace.id, threadId, turnId, queued: !turnId }, () =>
        commands.turnInterrupt(workspace.id, threadId, turnId ?? "pending"),
      );
    } catch {
      // Written to the debug log.
    }
  }, [callHook, dispatch, lastAgentText, latest, processing, report]);

  const startReview = useCallback(
    async (text: string) => {
      const workspace = opts.current.activeWorkspace;
      if (!workspace || !text.trim()) return;
      const threadId = await ensureActiveThread();
      if (!threadId) return;
      const target = parseReviewTarget(text);
      processing(threadId, true);
      dispatch({ type: "markReviewing", threadId, isReviewing: true });
      messageActivity();
      const fail = (message: string) => {
        processing(threadId, false);
        dispatch({ type: "markReviewing", threadId, isReviewing: false });
        dispatch({ type: "setActiveTurnId", threadId, turnId: null });
        addError(workspace.id, threadId, message);
      };
      try {
        const answer = await report("review/start", { workspaceId: workspace.id, threadId, target }, () =>
          commands.startReview(workspace.id, threadId, target, "inline"),
        );
        const error = requestErrorText(answer);
        if (error !== null) fail(`Review failed to start: ${error}`);
      } catch (error) {
        fail(errorText(error));
      }
    },
    [addError, dispatch, ensureActiveThread, messageActivity, processing, report],
  );

  // ---- approvals ----
  const approvalKey = (request: ApprovalRequest) => `${request.workspace_id}:${request.request_id}`;
  const handleApprovalDecision = useCallback(
    async (request: ApprovalRequest, decision: "accept" | "decline") => {
      await respond(request, decision);
      dispatch({ type: "removeApproval", workspaceId: request.workspace_id, requestId: request.request_id });
    },
    [dispatch, respond],
  );
  const handleApprovalRemember = useCallback(
    async (request: ApprovalRequest, tokens: string[]) => {
      const prefix = tokens.map((token) => token.trim()).filter(Boolean);
      try {
        await commands.rememberApprovalRule(request.workspace_id, prefix);
      } catch (error) {
        debug("error", "approval rule error", errorText(error));
      }
      const list = rememberedPrefixes.current.get(request.workspace_id) ?? [];
      if (prefix.length && !list.some((entry) => entry.join("\u0000") === prefix.join("\u0000"))) {
        rememberedPrefixes.current.set(request.workspace_id, [...list, prefix]);
      }
      await handleApprovalDecision(request, "accept");
    },
    [debug, handleApprovalDecision],
  );
  // Removes a request whose agent is gone without answering it.
  const dismissApproval = useCallback(
    (request: ApprovalRequest) => dispatch({ type: "removeApproval", workspaceId: request.workspace_id, requestId: request.request_id }),
    [dispatch],
  );

  // ---- thread list, names and pins ----
  const fetchThreadPages = useCallback(
    async (workspace: WorkspaceInfo, cursor: string | null, giveUpAfter: number | null) => {
      const path = normalizeWorkspacePath(workspace.path);
      const kept: Json[] = [];
      let next = cursor;
      for (let page = 1; ; page += 1) {
        const answer = await commands.listThreads(workspace.id, next, PAGE_SIZE);
        const result = isObject(answer?.result) ? answer.result : (answer ?? {});
        const data = Array.isArray(result.data) ? result.data : Array.isArray(result.threads) ? result.threads : [];
        for (const thread of data) if (isObject(thread) && normalizeWorkspacePath(asText(thread.cwd)) === path) kept.push(thread);
        next = asText(result.nextCursor ?? result.next_cursor ?? result.cursor) || null;
        if (kept.length >= PAGE_SIZE || !next) break;
        if (giveUpAfter !== null && page >= giveUpAfter && kept.length === 0) break;
      }
      const seen = new Set<string>();
      return { threads: kept.filter((thread) => !seen.has(asText(thread.id)) && seen.add(asText(thread.id))), cursor: next };
    },
    [],
  );

  const summaryName = useCallback(
    (workspaceId: string, thread: Json, position: number) => {
      const custom = customNames.current[threadKey(workspaceId, asText(thread.id))];
      if (custom) return custom;
      const preview = asText(thread.preview).trim();
      if (preview) return preview.length > 38 ? `${preview.slice(0, 38)}…` : preview;
      return `Agent ${position}`;
    },
    [],
  );

  const listThreadsForWorkspace = useCallback(
    async (workspace: WorkspaceInfo) => {
      dispatch({ type: "setThreadListLoading", workspaceId: workspace.id, isLoading: true });
      dispatch({ type: "setThreadListCursor", workspaceId: workspace.id, cursor: null });
      debug("client", "thread/list", { workspaceId: workspace.id, path: workspace.path });
      try {
        const records = lastActivity.current[workspace.id] ?? {};
        const hasRecords = Object.keys(records).length > 0;
        const { threads, cursor } = await fetchThreadPages(workspace, null, hasRecords ? null : 5);
        let changed = false;
        const updated = { ...records };
        for (const thread of threads) {
          const id = asText(thread.id);
          const time = threadTimestampMs(thread);
          if ((updated[id] ?? 0) < time) {
            updated[id] = time;
            changed = true;
          }
        }
        if (changed) {
          lastActivity.current[workspace.id] = updated;
          writeMap(LAST_ACTIVITY_KEY, lastActivity.current);
        }
        const sorted = [...threads].sort((a, b) => Math.max(updated[asText(b.id)] ?? 0, threadTimestampMs(b)) - Math.max(updated[asText(a.id)] ?? 0, threadTimestampMs(a)));
        const summaries = sorted.slice(0, PAGE_SIZE).map((thread, index) => ({
          id: asText(thread.id),
          name: summaryName(workspace.id, thread, index + 1),
          updatedAt: threadTimestampMs(thread),
          inTokens: null,
          outTokens: null,
          cacheReadTokens: null,
          duration: null,
        }));
        const fetched = new Set(summaries.map((summary) => summary.id));
        const kept = (latest().threadsByWorkspace[workspace.id] ?? []).filter((summary) => !fetched.has(summary.id));
        dispatch({ type: "setThreads", workspaceId: workspace.id, threads: [...summaries, ...kept].sort((a, b) => b.updatedAt - a.updatedAt) });
        dispatch({ type: "setThreadListCursor", workspaceId: workspace.id, cursor });
        for (const thread of threads) {
          const preview = asText(thread.preview).trim();
          if (preview) dispatch({ type: "setLastAgentMessage", threadId: asText(thread.id), text: preview, timestamp: threadTimestampMs(thread) });
        }
      } catch (error) {
        debug("error", "thread/list error", errorText(error));
      } finally {
        dispatch({ type: "setThreadListLoading", workspaceId: workspace.id, isLoading: false });
      }
    },
    [debug, dispatch, fetchThreadPages, latest, summaryName],
  );

  const loadOlderThreadsForWorkspace = useCallback(
    async (workspace: WorkspaceInfo) => {
      const cursor = latest().threadListCursorByWorkspace[workspace.id];
      if (!cursor) return;
      dispatch({ type: "setThreadListPaging", workspaceId: workspace.id, isLoading: true });
      debug("client", "thread/list older", { workspaceId: workspace.id, cursor });
      try {
        const { threads, cursor: next } = await fetchThreadPages(workspace, cursor, 10);
        const existing = latest().threadsByWorkspace[workspace.id] ?? [];
        const listed = new Set(existing.map((summary) => summary.id));
        const added = threads
          .filter((thread) => !listed.has(asText(thread.id)))
          .map((thread, index) => ({
            id: asText(thread.id),
            name: summaryName(workspace.id, thread, existing.length + index + 1),
            updatedAt: threadTimestampMs(thread),
            inTokens: null,
            outTokens: null,
            cacheReadTokens: null,
            duration: null,
          }));
        dispatch({ type: "setThreads", workspaceId: workspace.id, threads: [...existing, ...added] });
        dispatch({ type: "setThreadListCursor", workspaceId: workspace.id, cursor: next });
        for (const thread of threads) {
          const preview = asText(thread.preview).trim();
          if (preview) dispatch({ type: "setLastAgentMessage", threadId: asText(thread.id), text: preview, timestamp: threadTimestampMs(thread) });
        }
      } catch (error) {
        debug("error", "thread/list older error", errorText(error));
      } finally {
        dispatch({ type: "setThreadListPaging", workspaceId: workspace.id, isLoading: false });
      }
    },
    [debug, dispatch, fetchThreadPages, latest, summaryName],
  );

  const unpinThread = useCallback((workspaceId: string, threadId: string) => {
    const key = threadKey(workspaceId, threadId);
    if (!(key in pins.current)) return;
    const next = { ...pins.current };
    delete next[key];
    pins.current = next;
    writeMap(PINNED_KEY, next);
    setPinVersion((version) => version + 1);
  }, []);

  const pinThread = useCallback((workspaceId: string, threadId: string) => {
    const key = threadKey(workspaceId, threadId);
    if (key in pins.current) return false;
    const count = Object.keys(pins.current).filter((entry) => entry.startsWith(`${workspaceId}:`)).length;
    if (count >= PIN_LIMIT) console.warn(`Pin limit reached (${PIN_LIMIT}). Consider unpinning some threads.`);
    pins.current = { ...pins.current, [key]: Date.now() };
    writeMap(PINNED_KEY, pins.current);
    setPinVersion((version) => version + 1);
    return true;
  }, []);

  const isThreadPinned = useCallback((workspaceId: string, threadId: string) => threadKey(workspaceId, threadId) in pins.current, []);
  const getPinTimestamp = useCallback((workspaceId: string, threadId: string) => pins.current[threadKey(workspaceId, threadId)] ?? null, []);

  const removeThread = useCallback(
    (workspaceId: string, threadId: string) => {
      unpinThread(workspaceId, threadId);
      dispatch({ type: "removeThread", workspaceId, threadId });
      void commands.archiveThread(workspaceId, threadId).catch((error) => debug("error", "thread/archive error", errorText(error)));
    },
    [debug, dispatch, unpinThread],
  );

  const renameThread = useCallback(
    (workspaceId: string, threadId: string, name: string) => {
      customNames.current = { ...customNames.current, [threadKey(workspaceId, threadId)]: name };
      writeMap(CUSTOM_NAMES_KEY, customNames.current);
      dispatch({ type: "setThreadName", workspaceId, threadId, name });
    },
    [dispatch],
  );

  // Names and pins changed by another window of the program.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === CUSTOM_NAMES_KEY) customNames.current = readMap(CUSTOM_NAMES_KEY);
      else if (event.key === PINNED_KEY) {
        pins.current = readMap(PINNED_KEY);
        setPinVersion((version) => version + 1);
      }
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  // ---- smaller operations ----
  const addErrorMessage = useCallback((threadId: string, text: string) => dispatch({ type: "addErrorMessage", threadId, text }), [dispatch]);

  const showWorkspaceChatError = useCallback(
    (workspaceId: string, text: string) => {
      let threadId = latest().activeThreadIdByWorkspace[workspaceId];
      if (!threadId) {
        threadId = `temp-${Date.now()}`;
        ensure(workspaceId, threadId);
        dispatch({ type: "setActiveThreadId", workspaceId, threadId });
      }
      addError(workspaceId, threadId, text);
      return threadId;
    },
    [addError, dispatch, ensure, latest],
  );

  const reportWorkStep = useCallback(
    (threadId: string, step: WorkStep) => {
      dispatch({
        type: "upsertItem",
        threadId,
        item: {
          id: step.id,
          kind: "setup",
          text: step.branchName ? `${step.text} ${step.branchName}` : step.text,
          state: step.state,
          detail: step.detail,
          verificationItems: step.verificationItems,
        },
      });
      const workspace = workspaceOfThread(threadId);
      if (!workspace) return;
      setProgressText((current) => {
        const next = { ...current };
        if (step.state === "loading") next[workspace.id] = step.text;
        else delete next[workspace.id];
        return next;
      });
    },
    [dispatch, workspaceOfThread],
  );

  const beginPendingWorkThread = useCallback(
    (args: { workspaceId: string; threadId: string; text: string; images?: string[]; taskTitle?: string }) => {
      ensure(args.workspaceId, args.threadId);
      dispatch({ type: "setActiveThreadId", workspaceId: args.workspaceId, threadId: args.threadId });
      dispatch({
        type: "startWorkTurn",
        workspaceId: args.workspaceId,
        threadId: args.threadId,
        threadTitle: args.taskTitle?.trim() ?? "",
        text: args.text,
        images: args.images,
        messageId: `${Date.now()}-user`,
        hasCustomName: true,
      });
    },
    [dispatch, ensure],
  );

  const adoptPendingWorkThread = useCallback(
    (args: { fromWorkspaceId: string; pendingThreadId: string; toWorkspaceId: string; realThreadId: string; threadTitle?: string | null }) =>
      dispatch({ type: "adoptPendingThread", ...args }),
    [dispatch],
  );

  // ---- effects of the active workspace and thread ----
  const activeWorkspaceId = options.activeWorkspace?.id ?? null;
  const activeThreadId = activeWorkspaceId ? (store.state.activeThreadIdByWorkspace[activeWorkspaceId] ?? null) : null;

  // History of a workspace when it becomes active; an answer for an earlier workspace is dropped.
  const loadHistory = useCallback(
    async (workspaceId: string) => {
      try {
        const answer = await commands.dbBranchHistory(workspaceId);
        if (opts.current.activeWorkspace?.id !== workspaceId) return;
        const { activeSessionId, sessions } = sessionsFromBranchHistory(answer);
        if (sessions.length === 0) return;
        dispatch({ type: "hydrateLocalDbHistory", workspaceId, activeSessionId, sessions });
        for (const session of sessions) {
          loaded.current.add(session.threadId);
          statsLoaded.current.add(session.threadId);
        }
      } catch {
        // The page works without its history.
      }
    },
    [dispatch],
  );
  useEffect(() => {
    if (activeWorkspaceId) void loadHistory(activeWorkspaceId);
  }, [activeWorkspaceId, loadHistory]);

  // A save still waiting for the thread that was shown runs at once when another is shown.
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (shown.current && shown.current !== activeThreadId) flushSaves(false, shown.current);
    shown.current = activeThreadId;
    if (activeWorkspaceId && activeThreadId) void loadSessionStats(activeWorkspaceId, activeThreadId);
  }, [activeWorkspaceId, activeThreadId, flushSaves, loadSessionStats]);

  // The composer's model is part of what a save writes: a new model schedules the shown thread's save.
  const savedModel = useRef(options.model);
  useEffect(() => {
    if (savedModel.current === options.model) return;
    savedModel.current = options.model;
    if (activeThreadId && latest().itemsByThread[activeThreadId]?.length) scheduleSave(activeThreadId);
  }, [options.model, activeThreadId, latest, scheduleSave]);

  // Rate limits of the active workspace while it is connected.
  const activeConnected = options.activeWorkspace?.connected ?? false;
  useEffect(() => {
    if (activeWorkspaceId && activeConnected) void refreshAccountRateLimits(activeWorkspaceId);
  }, [activeWorkspaceId, activeConnected, refreshAccountRateLimits]);

  // Pending saves go out when the page closes (as requests that outlive it) or the store goes away.
  useEffect(() => {
    const onHide = () => flushSaves(true);
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      flushSaves(false);
      if (filesChangedTimer.current) clearTimeout(filesChangedTimer.current);
    };
  }, [flushSaves]);

  // After the event socket comes back, events may have been missed: the active thread is read again
  // from the backend and its stored history, and queued approvals may belong to an agent that is gone.
  useEffect(() => {
    let wasOpen = bridge().connectionState() === "open";
    let lost = false;
    return bridge().onConnectionState((state) => {
      if (state === "open") {
        if (lost) {
          lost = false;
          setStaleApprovals(new Set(latest().approvals.map(approvalKey)));
          const workspace = opts.current.activeWorkspace;
          const threadId = workspace ? latest().activeThreadIdByWorkspace[workspace.id] : null;
          if (workspace) {
            void loadHistory(workspace.id);
            if (threadId) void resumeThread(workspace.id, threadId, true);
          }
        }
        wasOpen = true;
      } else if (state === "closed" && wasOpen) lost = true;
    });
  }, [latest, loadHistory, resumeThread]);

  const state = store.state;
  const activeItems = useMemo(() => (activeThreadId ? (state.itemsByThread[activeThreadId] ?? []) : []), [state.itemsByThread, activeThreadId]);

  return {
    state,
    latest,
    dispatch,
    activeThreadId,
    activeItems,
    sessionStartingByWorkspace,
    progressTextByWorkspace,
    pinVersion,
    isApprovalStale: (request: ApprovalRequest) => staleApprovals.has(approvalKey(request)),
    setActiveThreadId,
    startThreadForWorkspace,
    startThread,
    bootstrapWorkspaceSession,
    syncWorkspaceAgentSession,
    refreshThread,
    resetWorkspaceThreads,
    listThreadsForWorkspace,
    loadOlderThreadsForWorkspace,
    removeThread,
    renameThread,
    pinThread,
    unpinThread,
    isThreadPinned,
    getPinTimestamp,
    sendUserMessage,
    sendUserMessageToThread,
    checkPromptExpansion,
    interruptTurn,
    startReview,
    beginPendingWorkThread,
    adoptPendingWorkThread,
    refreshAccountRateLimits,
    addErrorMessage,
    showWorkspaceChatError,
    reportWorkStep,
    handleApprovalDecision,
    handleApprovalRemember,
    dismissApproval,
  };
}

export type Threads = ReturnType<typeof useThreads>;

export function parseReviewTarget(text: string): commands.ReviewTarget {
  const rest = text.trim().replace(/^\/review\b/i, "").trim();
  if (!rest) return { type: "uncommittedChanges" };
  const lower = rest.toLowerCase();
  if (lower.startsWith("base ")) return { type: "baseBranch", branch: rest.slice(5).trim() };
  if (lower.startsWith("commit ")) {
    const [sha, ...title] = rest.slice(7).trim().split(/\s+/);
    return title.length ? { type: "commit", sha, title: title.join(" ") } : { type: "commit", sha };
  }
  if (lower.startsWith("custom ")) return { type: "custom", instructions: rest.slice(7).trim() };
  return { type: "custom", instructions: rest };
}
