// What the thread modules share: the store, the workbench's newest options, the memories kept beside
// the store, and small helpers over them. It is made once per ThreadsProvider and every function
// reads the newest options and state when it runs, so nothing built on it goes stale.
import { errorText } from "../../bridge/errors";
import type { AccessMode, WorkspaceInfo } from "../../bridge/types";
import type { AnalyticsClient } from "../../services/analytics";
import { debugEntryId, type DebugEntry, type DebugSource } from "../../services/debugLog";
import type { CustomPrompt } from "./promptExpansion";
import { CUSTOM_NAMES_KEY, LAST_ACTIVITY_KEY, readMap, threadKey, writeMap } from "./threadLocalMaps";
import { collabReceivers, collabSender } from "./threadItems";
import { newestAssistantText } from "./threadReducer";
import type { ThreadStore } from "./threadStore";

type Json = Record<string, unknown>;

// What the workbench tells the thread layer. Other features follow the threads through the store's events
// (threadStore.ts).
export interface ThreadsOptions {
  activeWorkspace: WorkspaceInfo | null;
  workspaces: WorkspaceInfo[];
  // The composer's choices a send carries.
  model: string | null;
  accessMode: AccessMode;
  planModeByThread?: Record<string, boolean>;
  customPrompts: CustomPrompt[];
  analytics: AnalyticsClient;
  onWorkspaceConnected?: (workspaceId: string) => void;
  onDebug?: (entry: DebugEntry) => void;
}

export type ThreadRuntime = ReturnType<typeof createThreadRuntime>;

// Message activity is recorded in memory at once and written to local storage at most this often:
// a streamed turn completes many messages, and each write serialises the whole map.
export const ACTIVITY_WRITE_MS = 1000;

export function createThreadRuntime(store: ThreadStore, initialOptions: ThreadsOptions) {
  let options = initialOptions;
  const { dispatch, latest } = store;
  const memory = {
    // Threads whose items were read from the backend or the database, or that started here.
    loaded: new Set<string>(),
    // Threads whose stored statistics were read.
    statsLoaded: new Set<string>(),
    // Threads whose turn the user stopped; their end announces no completion.
    interrupted: new Set<string>(),
    // Threads stopped before their turn was known: the turn is interrupted as soon as it starts.
    pendingInterrupts: new Set<string>(),
    // Threads already told that their agent cannot sandbox commands.
    sandboxNoticed: new Set<string>(),
    // Names the user gave threads, by `threadKey`; kept in local storage.
    customNames: readMap<string>(CUSTOM_NAMES_KEY),
    // The last message activity per workspace and thread; kept in local storage.
    lastActivity: readMap<Record<string, number>>(LAST_ACTIVITY_KEY),
  };

  let activityTimer: ReturnType<typeof setTimeout> | null = null;
  const writeActivity = () => {
    if (activityTimer) clearTimeout(activityTimer);
    activityTimer = null;
    writeMap(LAST_ACTIVITY_KEY, memory.lastActivity);
  };

  const debug = (source: DebugSource, label: string, payload?: unknown) =>
    options.onDebug?.({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });

  // A hook another feature gave must not break the thread layer.
  const callHook = (hook: (() => void) | undefined) => {
    try {
      hook?.();
    } catch (error) {
      console.warn("[threads] hook failed", error);
    }
  };
  const messageActivity = () => store.events.emit("messageActivity");

  const workspaceById = (id: string) =>
    options.workspaces.find((workspace) => workspace.id === id) ?? (options.activeWorkspace?.id === id ? options.activeWorkspace : null);

  const isActiveThread = (workspaceId: string, threadId: string) =>
    options.activeWorkspace?.id === workspaceId && latest().activeThreadIdByWorkspace[workspaceId] === threadId;

  const addError = (workspaceId: string, threadId: string, text: string) => {
    dispatch({ type: "addErrorMessage", threadId, text: text || "Something went wrong." });
    if (!isActiveThread(workspaceId, threadId)) dispatch({ type: "markUnread", threadId, hasUnread: true });
    messageActivity();
  };

  return {
    store,
    dispatch,
    latest,
    memory,
    options: () => options,
    setOptions(next: ThreadsOptions) {
      options = next;
    },
    debug,
    callHook,
    messageActivity,
    workspaceById,
    isActiveThread,
    addError,
    // Whether the workspace's turns are handed to the supervisor (plan mode stays off then).
    handedOff: (workspaceId: string) => store.events.ask("handoffEnabled", workspaceId) ?? false,

    // Runs a backend call with its request, answer or error written to the debug log.
    async report<T>(label: string, payload: unknown, call: () => Promise<T>): Promise<T> {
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

    // The workspace a thread is listed under (or is active in).
    workspaceOfThread(threadId: string): WorkspaceInfo | null {
      const state = latest();
      for (const [workspaceId, list] of Object.entries(state.threadsByWorkspace)) {
        if (list.some((summary) => summary.id === threadId) || state.activeThreadIdByWorkspace[workspaceId] === threadId) return workspaceById(workspaceId);
      }
      return null;
    },

    hasCustomName: (workspaceId: string, threadId: string) => Boolean(memory.customNames[threadKey(workspaceId, threadId)]),

    lastAgentText(threadId: string): string | undefined {
      const state = latest();
      const text = (newestAssistantText(state.itemsByThread[threadId] ?? []) ?? state.lastAgentMessageByThread[threadId]?.text ?? "").trim();
      return text || undefined;
    },

    setLastActivity(workspaceId: string, threadId: string, time = Date.now()) {
      memory.lastActivity[workspaceId] = { ...(memory.lastActivity[workspaceId] ?? {}), [threadId]: time };
      activityTimer ??= setTimeout(writeActivity, ACTIVITY_WRITE_MS);
    },

    // Writes a waiting activity record now (the page closes, or the thread layer goes away).
    flushLastActivity() {
      if (activityTimer) writeActivity();
    },

    ensure: (workspaceId: string, threadId: string) => dispatch({ type: "ensureThread", workspaceId, threadId }),

    processing: (threadId: string, isProcessing: boolean) => dispatch({ type: "markProcessing", threadId, isProcessing, timestamp: Date.now() }),

    // A collaboration tool call makes each receiving thread a child of the sender, unless that would
    // close a cycle or the receiver already has a parent.
    applyCollaboration(threadId: string, item: Json) {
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
  };
}
