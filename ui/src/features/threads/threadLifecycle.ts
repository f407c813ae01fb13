// A thread's life as the user drives it: start (one session start per workspace at a time), resume,
// activate, send (custom prompts expanded, the supervisor consulted first where it applies), stop,
// review; and the messages the page itself adds to a thread (errors, work steps, a new task's
// placeholder thread).
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { trackPromptEvent } from "../../services/analytics";
import { normalizeRateLimits, read } from "./appServerEvents";
import { itemsFromHistoryRows } from "./history";
import { expandCustomPrompt } from "./promptExpansion";
import { modelForProvider, parseReviewTarget, providerOfThread, requestErrorText, threadIdOf, threadTimestampMs, turnIdOf } from "./threadAnswers";
import { asText, isObject, type ThreadItem } from "./threadItems";
import { newestAssistantText, preferLocalItems, statusOf } from "./threadReducer";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";

type Json = Record<string, unknown>;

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

export type ThreadLifecycle = ReturnType<typeof createThreadLifecycle>;

export function createThreadLifecycle(runtime: ThreadRuntime, persistence: ThreadPersistence) {
  const { dispatch, latest, memory, report, processing, ensure, addError, messageActivity } = runtime;
  const options = runtime.options;
  const { events } = runtime.store;
  const handedOff = (workspaceId: string) => events.ask("handoffEnabled", workspaceId) ?? false;
  // The session start running per workspace; a second start joins it.
  const sessionStarts = new Map<string, Promise<string | null>>();

  // ---- resuming and activating ----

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
        // A turn the backend no longer runs (after a restart) ends here.
        const lastTurn = turns.at(-1);
        if (statusOf(latest(), threadId).isProcessing && asText(lastTurn?.status) !== "inProgress") {
          processing(threadId, false);
          dispatch({ type: "setActiveTurnId", threadId, turnId: null });
        }
      }
      memory.loaded.add(threadId);
      return thread;
    } catch {
      return null;
    }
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

  // ---- starting ----

  function planModeFor(workspaceId: string, threadId?: string | null) {
    if (handedOff(workspaceId)) return false;
    return threadId ? (options().planModeByThread?.[threadId] ?? false) : false;
  }

  // Runs `body` as the workspace's one session start; `announce` shows it as starting meanwhile.
  function runSessionStart<T>(workspaceId: string, announce: boolean, body: () => Promise<T>): Promise<T> {
    const running = sessionStarts.get(workspaceId);
    if (running) return running as Promise<T>;
    if (announce) dispatch({ type: "setSessionStarting", workspaceId, isStarting: true });
    const promise = body().finally(() => {
      sessionStarts.delete(workspaceId);
      if (announce) dispatch({ type: "setSessionStarting", workspaceId, isStarting: false });
    });
    sessionStarts.set(workspaceId, promise as Promise<string | null>);
    return promise;
  }

  async function startThreadNow(workspaceId: string, activate: boolean, planMode?: boolean): Promise<string | null> {
    const mode = planMode ?? planModeFor(workspaceId, latest().activeThreadIdByWorkspace[workspaceId]);
    const answer = await report("thread/start", { workspaceId, planMode: mode }, () => commands.startThread(workspaceId, mode));
    const threadId = threadIdOf(answer);
    if (!threadId) return null;
    ensure(workspaceId, threadId);
    if (activate) dispatch({ type: "setActiveThreadId", workspaceId, threadId });
    memory.loaded.add(threadId);
    const workspace = runtime.workspaceById(workspaceId);
    if (workspace && options().activeWorkspace?.id === workspaceId) {
      void persistence.ensureHistorySession(workspace, threadId, workspace.settings?.agentProvider ?? null, options().model);
    }
    return threadId;
  }

  const startThreadForWorkspace = (workspaceId: string, startOptions: { activate?: boolean; planMode?: boolean } = {}) =>
    runSessionStart(workspaceId, true, () => startThreadNow(workspaceId, startOptions.activate ?? true, startOptions.planMode));

  async function startThread() {
    const workspace = options().activeWorkspace;
    return workspace ? startThreadForWorkspace(workspace.id) : null;
  }

  // Prepares the workspace (for example, moves it to another agent), then starts a thread in it.
  const bootstrapWorkspaceSession = (workspaceId: string, prepare?: () => Promise<void>) =>
    runSessionStart(workspaceId, true, async () => {
      await prepare?.();
      return startThreadNow(workspaceId, true);
    });

  // Runs `body` as the workspace's session start without starting a thread.
  const syncWorkspaceAgentSession = (workspaceId: string, body: () => Promise<void>) =>
    runSessionStart(workspaceId, false, async () => (await body(), null));

  // The active thread, resumed or started as needed; null when there is none to send to.
  async function ensureActiveThread(): Promise<string | null> {
    const workspace = options().activeWorkspace;
    if (!workspace) return null;
    const active = latest().activeThreadIdByWorkspace[workspace.id];
    if (active) {
      if (!memory.loaded.has(active)) await resumeThread(workspace.id, active);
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
  }

  // ---- sending ----

  async function sendToAgent(workspace: WorkspaceInfo, threadId: string, text: string, images: string[], planMode: boolean, model: string | null) {
    memory.pendingInterrupts.delete(threadId);
    memory.interrupted.delete(threadId);
    processing(threadId, true);
    console.info("[task-supervisor] starting coding agent", { workspaceId: workspace.id, threadId, agentTextLength: text.length });
    const fail = (message: string) => {
      processing(threadId, false);
      dispatch({ type: "setActiveTurnId", threadId, turnId: null });
      addError(workspace.id, threadId, message);
      return false;
    };
    try {
      const answer = await report("turn/start", { workspaceId: workspace.id, threadId, model }, () =>
        commands.sendUserMessage(workspace.id, threadId, text, {
          model,
          accessMode: options().accessMode,
          images,
          workspacePath: workspace.path ?? null,
          planMode,
        }),
      );
      const error = requestErrorText(answer);
      const turnId = turnIdOf(answer);
      if (error !== null || !turnId) return fail(error !== null ? `Turn failed to start: ${error}` : "Turn failed to start.");
      dispatch({ type: "setActiveTurnId", threadId, turnId });
      return true;
    } catch (error) {
      return fail(errorText(error));
    }
  }

  // Runs the supervisor's hook when it applies; answers the text for the agent, or null when it failed.
  async function superviseText(workspace: WorkspaceInfo, threadId: string, text: string, images: string[], runs: boolean): Promise<string | null> {
    if (!runs) return text;
    try {
      const answer = await events.ask("beforeAgentMessage", { workspace, threadId, userPrompt: text, images });
      const agentText = answer?.agentText?.trim();
      return agentText || text;
    } catch (error) {
      processing(threadId, false);
      addError(workspace.id, threadId, errorText(error));
      return null;
    }
  }

  // Answers whether the agent took the message.
  async function sendUserMessageToThread(workspace: WorkspaceInfo, threadId: string, rawText: string, images: string[] = [], sendOptions: SendOptions = {}): Promise<boolean> {
    let text = rawText.trim();
    if (!text && images.length === 0) return false;
    if (!sendOptions.skipPromptExpansion) {
      const expansion = expandCustomPrompt(text, options().customPrompts);
      if (expansion && "error" in expansion) {
        addError(workspace.id, threadId, expansion.error);
        return false;
      }
      if (expansion) text = expansion.expanded;
    }
    const planMode = handedOff(workspace.id) ? false : (sendOptions.planMode ?? options().planModeByThread?.[threadId] ?? false);
    const provider = providerOfThread(threadId);
    const model = modelForProvider(options().model, provider);
    await persistence.ensureHistorySession(workspace, threadId, provider, model);
    const supervised = events.listens("beforeAgentMessage") && workspace.kind === "worktree" && !sendOptions.skipSupervisor && text.trim() !== "";
    runtime.setLastActivity(workspace.id, threadId);
    if (!sendOptions.messageAlreadyAdded) {
      trackPromptEvent(options().analytics, { model, hasImages: images.length > 0, promptLength: text.length });
      dispatch({
        type: "addUserMessage",
        workspaceId: workspace.id,
        threadId,
        text,
        images,
        messageId: `${Date.now()}-user`,
        hasCustomName: runtime.hasCustomName(workspace.id, threadId),
        origin: sendOptions.origin,
      });
    }
    if (!supervised) processing(threadId, true);
    messageActivity();
    const agentText = await superviseText(workspace, threadId, text, images, supervised);
    if (agentText === null) return false;
    return sendToAgent(workspace, threadId, agentText, images, planMode, model);
  }

  // Whether the text can be sent as it stands: the expansion's error, or null.
  function checkPromptExpansion(text: string): string | null {
    const expansion = expandCustomPrompt(text.trim(), options().customPrompts);
    return expansion && "error" in expansion ? expansion.error : null;
  }

  // Sends to the active thread (started first when there is none). Answers whether the agent took the
  // message; a failure is shown in the thread.
  async function sendUserMessage(rawText: string, images: string[] = []): Promise<boolean> {
    const workspace = options().activeWorkspace;
    if (!workspace) throw new Error("No active workspace. Please select a workspace first.");
    let text = rawText.trim();
    if (!text && images.length === 0) return false;
    const expansion = expandCustomPrompt(text, options().customPrompts);
    if (expansion && "error" in expansion) {
      const active = latest().activeThreadIdByWorkspace[workspace.id];
      if (active) addError(workspace.id, active, expansion.error);
      else runtime.debug("error", "prompt/expand error", expansion.error);
      return false;
    }
    if (expansion) text = expansion.expanded;
    const threadId = await ensureActiveThread();
    if (!threadId) return false;
    return sendUserMessageToThread(workspace, threadId, text, images, { skipPromptExpansion: true });
  }

  // Stops the active thread's turn; a turn not yet known is stopped as soon as it starts.
  async function interruptTurn() {
    const workspace = options().activeWorkspace;
    const threadId = workspace ? latest().activeThreadIdByWorkspace[workspace.id] : null;
    if (!workspace || !threadId) return;
    const turnId = latest().activeTurnIdByThread[threadId] ?? null;
    processing(threadId, false);
    dispatch({ type: "setActiveTurnId", threadId, turnId: null });
    dispatch({ type: "addAssistantMessage", threadId, text: "Session stopped." });
    memory.interrupted.add(threadId);
    if (!turnId) memory.pendingInterrupts.add(threadId);
    const text = runtime.lastAgentText(threadId);
    events.emit("turnInterrupted", workspace.id, threadId, text);
    try {
      await report("turn/interrupt", { workspaceId: workspace.id, threadId, turnId, queued: !turnId }, () =>
        commands.turnInterrupt(workspace.id, threadId, turnId ?? "pending"),
      );
    } catch {
      // Written to the debug log.
    }
  }

  // "/review …" in the active thread.
  async function startReview(text: string) {
    const workspace = options().activeWorkspace;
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
      const answer = await report("review/start", { workspaceId: workspace.id, threadId, target }, () => commands.startReview(workspace.id, threadId, target, "inline"));
      const error = requestErrorText(answer);
      if (error !== null) fail(`Review failed to start: ${error}`);
    } catch (error) {
      fail(errorText(error));
    }
  }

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

  // ---- messages the page adds ----

  // Shows an error in the workspace's active thread (a page-only thread when there is none); answers its id.
  function showWorkspaceChatError(workspaceId: string, text: string) {
    let threadId = latest().activeThreadIdByWorkspace[workspaceId];
    if (!threadId) {
      threadId = `temp-${Date.now()}`;
      ensure(workspaceId, threadId);
      dispatch({ type: "setActiveThreadId", workspaceId, threadId });
    }
    addError(workspaceId, threadId, text);
    return threadId;
  }

  // A work step in the thread; while it runs, its text is the workspace's progress label.
  function reportWorkStep(threadId: string, step: WorkStep) {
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
    const workspace = runtime.workspaceOfThread(threadId);
    if (!workspace) return;
    dispatch({ type: "setProgressText", workspaceId: workspace.id, text: step.state === "loading" ? step.text : null });
  }

  // A new task's placeholder thread, shown with its first message before its worktree and agent exist.
  function beginPendingWorkThread(args: { workspaceId: string; threadId: string; text: string; images?: string[]; taskTitle?: string }) {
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
  }

  // The real thread takes over the placeholder's items and title.
  const adoptPendingWorkThread = (args: { fromWorkspaceId: string; pendingThreadId: string; toWorkspaceId: string; realThreadId: string; threadTitle?: string | null }) =>
    dispatch({ type: "adoptPendingThread", ...args });

  return {
    resumeThread,
    refreshAccountRateLimits,
    // What views and other features call.
    actions: {
      setActiveThreadId,
      refreshThread,
      resetWorkspaceThreads,
      startThreadForWorkspace,
      startThread,
      bootstrapWorkspaceSession,
      syncWorkspaceAgentSession,
      sendUserMessage,
      sendUserMessageToThread,
      checkPromptExpansion,
      interruptTurn,
      startReview,
      refreshAccountRateLimits,
      addErrorMessage: (threadId: string, text: string) => dispatch({ type: "addErrorMessage", threadId, text }),
      showWorkspaceChatError,
      reportWorkStep,
      beginPendingWorkThread,
      adoptPendingWorkThread,
    },
  };
}
