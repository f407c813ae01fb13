// Starting a thread: one session start per workspace at a time (a second start joins the running one),
// a workspace prepared first (moved to another agent), and the active thread made sure of before a send.
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { threadIdOf } from "./threadAnswers";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadResume } from "./threadResume";
import type { ThreadRuntime } from "./threadRuntime";

export type ThreadStart = ReturnType<typeof createThreadStart>;

export function createThreadStart(runtime: ThreadRuntime, persistence: ThreadPersistence, { resumeThread }: ThreadResume) {
  const { dispatch, latest, memory, report, ensure, messageActivity, handedOff } = runtime;
  const options = runtime.options;
  // The session start running per workspace; a second start joins it.
  const sessionStarts = new Map<string, Promise<string | null>>();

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

  return { startThreadForWorkspace, startThread, bootstrapWorkspaceSession, syncWorkspaceAgentSession, ensureActiveThread };
}
