// The task supervisor loop on the page's side: it follows the thread layer's events (a worktree's message
// before it reaches the agent, each ended or stopped turn, whether a workspace is handed off), the handoff switch, each workspace's last answer with its checklist, and the
// watcher that reviews new pull-request comments. One supervisor call runs per workspace at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  dbTaskGetSupervisorState,
  dbTaskRepoUpdateAgentStatus,
  dbTaskUpdateHandoff,
  dbTaskUpdateStatus,
  dbTaskUpdateSupervisorState,
  getGithubPullRequestComments,
  getWorkspacePullRequest,
  taskSupervisorReviewComments,
  taskSupervisorTurn,
  taskSupervisorUserVerifications,
} from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { statusOf, useThreadEvent, type ThreadActions, type ThreadStoreEvents } from "../threads";
import {
  actionOf,
  commentsMessage,
  emptyResponse,
  isTrustedComment,
  mergeChecklist,
  plural,
  readSeen,
  readTurnResponse,
  supervisorErrorText,
  userItem,
  writeSeen,
  type PrComment,
  type TurnResponse,
} from "./supervisorModel";
import { lookUpTask, type TaskLookup } from "./taskLookup";

export const COMMENT_WATCH_INTERVAL_MS = 30_000;

export interface SupervisorInputs {
  workspaces: WorkspaceInfo[];
  workspacesLoaded: boolean;
  activeWorkspace: WorkspaceInfo | null;
  threads: ThreadActions;
  selectWorkspace: (workspaceId: string) => void;
  addDebugEntry: (entry: DebugEntry) => void;
  // Whether the page is inside the program (the watcher runs only there).
  insideProgram: boolean;
}

type BeforeAgentMessage = (...args: Parameters<ThreadStoreEvents["beforeAgentMessage"]>) => Promise<{ agentText?: string; userMessageText?: string }>;

type Mode = { kind: "prompt"; text: string; images: string[] } | { kind: "output"; text: string };

// The agent's output of a turn: the text the thread layer passed, else the thread's last agent message.
function turnOutput(threads: ThreadActions, threadId: string, lastAgentText?: string): string {
  return lastAgentText?.trim() || (threads.latest().lastAgentMessageByThread?.[threadId]?.text ?? "").trim();
}

export function useTaskSupervisor(inputs: SupervisorInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [handoffByWorkspace, setHandoffByWorkspace] = useState<Record<string, boolean>>({});
  const [homeHandoff, setHomeHandoff] = useState(true);
  const [lastResponses, setLastResponses] = useState<Record<string, TurnResponse>>({});
  const [inFlight, setInFlight] = useState<ReadonlySet<string>>(new Set());
  const [heldComments, setHeldComments] = useState<Record<string, PrComment[]>>({});
  const [commentWatchSignal, setCommentWatchSignal] = useState(0);
  // Handlers read the newest values through these, refreshed on every change.
  const handoffRef = useRef(handoffByWorkspace);
  handoffRef.current = handoffByWorkspace;
  const responsesRef = useRef(lastResponses);
  responsesRef.current = lastResponses;
  const inFlightRef = useRef(new Set<string>());
  const userSetHandoff = useRef(new Set<string>());

  const debug = useCallback((source: DebugEntry["source"], label: string, payload?: unknown) => {
    latest.current.addDebugEntry({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
  }, []);
  const markInFlight = useCallback((workspaceId: string, on: boolean) => {
    if (on) inFlightRef.current.add(workspaceId);
    else inFlightRef.current.delete(workspaceId);
    setInFlight(new Set(inFlightRef.current));
  }, []);

  // The workspace's last answer, on screen and for the handlers.
  const putResponse = useCallback((workspaceId: string, response: TurnResponse) => {
    responsesRef.current = { ...responsesRef.current, [workspaceId]: response };
    setLastResponses(responsesRef.current);
  }, []);

  // The supervisor state written again after a change of the last answer.
  const writeState = useCallback(async (taskId: string, response: TurnResponse) => {
    try {
      const stored = await dbTaskGetSupervisorState(taskId).catch(() => null);
      await dbTaskUpdateSupervisorState(taskId, {
        turnCount: stored?.turnCount ?? response.turnCount ?? 0,
        phase: (response.phase ?? stored?.phase ?? null) as string,
        status: (response.status ?? stored?.status ?? null) as string,
        lastResponse: response,
      });
    } catch {
      // the checklist on screen stays; the next answer writes it again
    }
  }, []);

  // The new answer joins the checklist and the stored supervisor state.
  const storeResponse = useCallback(
    async (workspaceId: string, taskId: string, response: TurnResponse) => {
      const merged = mergeChecklist(responsesRef.current[workspaceId], response);
      putResponse(workspaceId, merged);
      await writeState(taskId, merged);
    },
    [putResponse, writeState],
  );

  // One supervisor turn, reported as a step into `reportThreadId`; answers the response or null.
  const supervisorTurn = useCallback(
    async (workspaceId: string, task: TaskLookup, repoId: string, reportThreadId: string, mode: Mode): Promise<TurnResponse | null> => {
      const prompt = mode.kind === "prompt";
      const stepId = `${prompt ? "supervisor-understand" : "supervisor-check"}-${Date.now()}`;
      const report = latest.current.threads.reportWorkStep;
      report(reportThreadId, { id: stepId, text: prompt ? "understanding your task...." : "checking for follow-up...", state: "loading" });
      const payload = { taskId: task.taskId, repoId, workspaceId, mode: mode.kind, textLength: mode.text.length, images: prompt ? mode.images.length : 0 };
      console.info("[task-supervisor] turn request", payload);
      debug("client", "task-supervisor/turn", payload);
      try {
        const raw = await taskSupervisorTurn(
          prompt
            ? { repoId, taskId: task.taskId, workspaceId, userPrompt: mode.text ?? "", images: mode.images.length ? mode.images : null }
            : { repoId, taskId: task.taskId, workspaceId, modelOutput: mode.text },
        );
        const response = readTurnResponse(raw);
        console.info("[task-supervisor] turn response", response);
        debug("client", "task-supervisor/turn response", response);
        await dbTaskUpdateSupervisorState(task.taskId, {
          turnCount: response.turnCount ?? 0,
          phase: (response.phase ?? null) as string,
          status: (response.status ?? null) as string,
          lastResponse: response,
        }).catch(() => undefined);
        const followUp = (response.promptToClient ?? "").trim();
        report(reportThreadId, {
          id: stepId,
          text: prompt ? "understood your task" : followUp ? "follow-up needed" : "no follow-up needed",
          state: "done",
          verificationItems: prompt ? response.verificationItems : undefined,
        });
        return response;
      } catch (error) {
        const text = errorText(error);
        console.warn("[task-supervisor] turn failed", text);
        debug("error", "task-supervisor/turn error", text);
        report(reportThreadId, { id: stepId, text: supervisorErrorText(text), state: "error" });
        return null;
      }
    },
    [debug],
  );

  const isHandoffEnabled = useCallback((workspaceId: string) => handoffRef.current[workspaceId] ?? false, []);

  const onUserMessageBeforeAgent = useCallback<BeforeAgentMessage>(
    async ({ workspace, threadId, userPrompt, images }) => {
      const unchanged = { agentText: userPrompt, userMessageText: userPrompt };
      if (workspace.kind !== "worktree" || inFlightRef.current.has(workspace.id) || !isHandoffEnabled(workspace.id)) return unchanged;
      const task = await lookUpTask(workspace.id);
      if (!task?.repo || !task.handoff) return unchanged;
      markInFlight(workspace.id, true);
      try {
        const reportThreadId = task.repo.sessionId ?? threadId;
        const response = await supervisorTurn(workspace.id, task, task.repo.repoId, reportThreadId, { kind: "prompt", text: userPrompt, images });
        void dbTaskRepoUpdateAgentStatus(task.taskId, task.repo.repoId, "running").catch(() => undefined);
        if (!response) return unchanged;
        await storeResponse(workspace.id, task.taskId, response);
        return { agentText: (response.promptToClient ?? "").trim() || userPrompt, userMessageText: userPrompt };
      } finally {
        markInFlight(workspace.id, false);
      }
    },
    [isHandoffEnabled, markInFlight, supervisorTurn, storeResponse],
  );

  const afterTurn = useCallback(
    async (workspaceId: string, threadId: string, lastAgentText?: string) => {
      const { threads, workspaces } = latest.current;
      const workspace = workspaces.find((entry) => entry.id === workspaceId);
      if (workspace?.kind !== "worktree" || inFlightRef.current.has(workspaceId)) return;
      // Only once the thread has stopped: a Codex agent message that completes mid-turn is not the turn's end.
      if (statusOf(threads.latest(), threadId).isProcessing) return;
      const task = await lookUpTask(workspaceId);
      if (!task?.repo || !task.handoff || !isHandoffEnabled(workspaceId)) return;
      const output = turnOutput(threads, threadId, lastAgentText);
      if (!output) {
        console.warn("[task-supervisor] turn completed without model output");
        return;
      }
      const { repoId } = task.repo;
      const reportThreadId = task.repo.sessionId ?? threadId;
      markInFlight(workspaceId, true);
      try {
        const response = await supervisorTurn(workspaceId, task, repoId, reportThreadId, { kind: "output", text: output });
        if (!response) {
          await dbTaskRepoUpdateAgentStatus(task.taskId, repoId, "done").catch(() => undefined);
          return;
        }
        await storeResponse(workspaceId, task.taskId, response);
        const followUp = (response.promptToClient ?? "").trim();
        if (followUp) {
          await dbTaskRepoUpdateAgentStatus(task.taskId, repoId, "running");
          await threads.sendUserMessageToThread(workspace, threadId, followUp, [], { skipPromptExpansion: true, skipSupervisor: true, origin: "supervisor" });
          return;
        }
        const status = (response.status ?? "").trim();
        if (status === "complete" || status === "stuck") await dbTaskUpdateStatus(task.taskId, status);
        if (status === "stuck") {
          await dbTaskRepoUpdateAgentStatus(task.taskId, repoId, "stuck");
          return;
        }
        await dbTaskRepoUpdateAgentStatus(task.taskId, repoId, status === "complete" ? "done" : "running");
        const action = actionOf(response);
        if (action === "none") console.info("[task-supervisor] action=none, skipping automation");
        else if (action === "unknown") console.warn("[task-supervisor] unknown action", response.action);
        else await threads.events.ask("raisePullRequest", { workspaceId, threadId, reportThreadId, taskId: task.taskId, repoId });
      } catch (error) {
        console.warn("[task-supervisor] after-turn handling stopped", errorText(error));
      } finally {
        markInFlight(workspaceId, false);
      }
    },
    [isHandoffEnabled, markInFlight, supervisorTurn, storeResponse],
  );

  const onTurnCompleted = useCallback((workspaceId: string, threadId: string, lastAgentText?: string) => void afterTurn(workspaceId, threadId, lastAgentText), [afterTurn]);

  const onTurnInterrupted = useCallback(
    (workspaceId: string, threadId: string, lastAgentText?: string) => {
      const workspace = latest.current.workspaces.find((entry) => entry.id === workspaceId);
      const output = turnOutput(latest.current.threads, threadId, lastAgentText);
      if (workspace?.kind !== "worktree" || !output) return;
      void (async () => {
        const task = await lookUpTask(workspaceId);
        if (!task?.repo || !task.handoff) return;
        console.info("[task-supervisor] interrupt ingest (fire-and-forget)");
        debug("client", "task-supervisor/turn interrupt ingest", { taskId: task.taskId });
        await taskSupervisorTurn({ repoId: task.repo.repoId, taskId: task.taskId, workspaceId: null, modelOutput: output, interrupted: true }).catch((error) =>
          console.warn("[task-supervisor] interrupt ingest failed", errorText(error)),
        );
      })();
    },
    [debug],
  );

  useThreadEvent("beforeAgentMessage", onUserMessageBeforeAgent);
  useThreadEvent("turnCompleted", onTurnCompleted);
  useThreadEvent("turnInterrupted", onTurnInterrupted);
  useThreadEvent("handoffEnabled", isHandoffEnabled);

  // Each workspace's task, once the list has loaded: its handoff flag and its stored last answer.
  const looked = useRef(new Set<string>());
  useEffect(() => {
    if (!inputs.workspacesLoaded) return;
    for (const workspace of inputs.workspaces) {
      if (looked.current.has(workspace.id)) continue;
      looked.current.add(workspace.id);
      void (async () => {
        const task = await lookUpTask(workspace.id);
        if (!task) return;
        if (!userSetHandoff.current.has(workspace.id)) setHandoffByWorkspace((current) => ({ ...current, [workspace.id]: task.handoff }));
        const stored = await dbTaskGetSupervisorState(task.taskId).catch(() => null);
        if (stored?.lastResponse && !responsesRef.current[workspace.id]) putResponse(workspace.id, readTurnResponse(stored.lastResponse));
      })();
    }
  }, [inputs.workspaces, inputs.workspacesLoaded, putResponse]);

  // ---- checklist ----

  const changeChecklist = useCallback(
    async (workspaceId: string, change: (response: TurnResponse) => TurnResponse) => {
      const task = await lookUpTask(workspaceId);
      const current = responsesRef.current[workspaceId] ?? emptyResponse(task?.taskId);
      const next = change(current);
      putResponse(workspaceId, next);
      if (task) void writeState(task.taskId, next);
      return task;
    },
    [putResponse, writeState],
  );

  const addCheck = useCallback(
    (workspaceId: string, description: string) => {
      const item = userItem(description);
      if (!item.description) return;
      void changeChecklist(workspaceId, (response) => ({ ...response, verificationItems: [...response.verificationItems, item] }))
        .then((task) => {
          const repoId = task?.repo?.repoId || task?.repos[0]?.repoId;
          if (task && repoId) void taskSupervisorUserVerifications(repoId, task.taskId, [item.description]).catch(() => undefined);
        })
        .catch((error) => debug("error", "checklist/user-verification error", errorText(error)));
    },
    [changeChecklist, debug],
  );
  const toggleCheck = useCallback(
    (workspaceId: string, id: string) =>
      void changeChecklist(workspaceId, (response) => ({
        ...response,
        verificationItems: response.verificationItems.map((item) =>
          item.id === id && item.source === "user" ? { ...item, status: item.status === "passed" ? "pending" : "passed" } : item,
        ),
      })),
    [changeChecklist],
  );
  const removeCheck = useCallback(
    (workspaceId: string, id: string) =>
      void changeChecklist(workspaceId, (response) => ({
        ...response,
        verificationItems: response.verificationItems.filter((item) => item.id !== id || item.source !== "user"),
      })),
    [changeChecklist],
  );

  // ---- handoff ----

  const setHandoff = useCallback(async (workspaceId: string | null, on: boolean) => {
    if (!workspaceId) {
      setHomeHandoff(on);
      return;
    }
    userSetHandoff.current.add(workspaceId);
    setHandoffByWorkspace((current) => ({ ...current, [workspaceId]: on }));
    const task = await lookUpTask(workspaceId);
    if (task) void dbTaskUpdateHandoff(task.taskId, on).catch(() => undefined);
  }, []);

  // ---- pull-request comment watcher ----

  const checking = useRef(new Set<string>());
  const checkComments = useCallback(
    async (workspace: WorkspaceInfo) => {
      const { threads } = latest.current;
      const task = await lookUpTask(workspace.id);
      if (!task?.repo || !task.handoff) return;
      let prNumber = task.repo.prNumber;
      if (prNumber == null) prNumber = (await getWorkspacePullRequest(workspace.id).catch(() => null))?.prNumber ?? null;
      if (prNumber == null) return;
      const threadId = task.repo.sessionId ?? threads.latest().activeThreadIdByWorkspace[workspace.id] ?? null;
      if (!threadId || statusOf(threads.latest(), threadId).isProcessing) return;
      const fetched = ((await getGithubPullRequestComments(workspace.id, prNumber)) ?? []) as unknown as PrComment[];
      const seen = readSeen(localStorage, workspace.id, prNumber);
      const fresh = fetched.filter((comment) => comment.body?.trim() && !seen.has(comment.id));
      if (fresh.length === 0) {
        for (const comment of fetched) seen.add(comment.id);
        writeSeen(localStorage, workspace.id, prNumber, seen);
        return;
      }
      // Comments of authors without write access are held back for the user.
      const held = fresh.filter((comment) => !isTrustedComment(comment));
      const trusted = fresh.filter(isTrustedComment);
      if (held.length > 0) {
        setHeldComments((current) => {
          const known = new Set((current[workspace.id] ?? []).map((comment) => comment.id));
          return { ...current, [workspace.id]: [...(current[workspace.id] ?? []), ...held.filter((comment) => !known.has(comment.id))] };
        });
        threads.reportWorkStep(threadId, {
          id: `pr-comments-held-${Date.now()}`,
          text: `held back ${plural(held.length, "a PR comment", "PR comments")} from people without write access (see Checks)`,
          state: "done",
        });
      }
      if (trusted.length === 0) {
        for (const comment of held) seen.add(comment.id);
        writeSeen(localStorage, workspace.id, prNumber, seen);
        return;
      }
      latest.current.selectWorkspace(workspace.id);
      const reviewId = `pr-comments-review-${Date.now()}`;
      const count = trusted.length;
      threads.reportWorkStep(threadId, { id: reviewId, text: `${plural(count, "new PR comment", "new PR comments")} — reviewing...`, state: "loading" });
      let answered: Array<{ path?: string; line?: number; body: string }>;
      try {
        const answer = await taskSupervisorReviewComments(
          task.repo.repoId,
          task.taskId,
          trusted.map((comment) => ({ path: comment.path?.trim() ?? "", line: comment.line ?? 0, body: comment.body.trim() })),
        );
        answered = ((answer?.comments ?? []) as Array<{ path?: string; line?: number; body?: string }>)
          .filter((comment) => typeof comment.body === "string" && comment.body.trim())
          .map((comment) => ({ path: comment.path, line: comment.line, body: comment.body!.trim() }));
      } catch (error) {
        threads.reportWorkStep(threadId, { id: reviewId, text: "PR comment review failed — will retry", state: "error" });
        throw error;
      }
      for (const comment of [...trusted, ...held]) seen.add(comment.id);
      writeSeen(localStorage, workspace.id, prNumber, seen);
      if (answered.length === 0) {
        threads.reportWorkStep(threadId, { id: reviewId, text: `${plural(count, "new PR comment", "new PR comments")} — nothing to resolve`, state: "done" });
        return;
      }
      const message = commentsMessage(answered);
      if (!message) {
        threads.reportWorkStep(threadId, { id: reviewId, text: "new PR comments — nothing to send", state: "done" });
        return;
      }
      const n = answered.length;
      threads.reportWorkStep(threadId, { id: reviewId, text: n === 1 ? "reviewed PR comment" : `reviewed ${n} PR comments`, state: "done" });
      const sendId = `pr-comments-send-${Date.now()}`;
      threads.reportWorkStep(threadId, { id: sendId, text: n === 1 ? "sending PR comment to coding agent..." : `sending ${n} PR comments to coding agent...`, state: "loading" });
      latest.current.selectWorkspace(workspace.id);
      threads.reportWorkStep(threadId, { id: sendId, text: n === 1 ? "sent actionable PR comment to coding agent" : `sent ${n} actionable PR comments to coding agent`, state: "done" });
      const sent = await threads.sendUserMessageToThread(workspace, threadId, message, [], { skipPromptExpansion: true });
      if (!sent) threads.reportWorkStep(threadId, { id: sendId, text: "failed to send PR comments to coding agent", state: "error" });
    },
    [],
  );

  const watchRun = useCallback(async () => {
    for (const workspace of latest.current.workspaces) {
      if (workspace.kind !== "worktree") continue;
      if (checking.current.has(workspace.id) || inFlightRef.current.has(workspace.id) || !isHandoffEnabled(workspace.id)) continue;
      checking.current.add(workspace.id);
      try {
        await checkComments(workspace);
      } catch (error) {
        console.warn("[task-supervisor] PR comment watch failed", errorText(error));
      } finally {
        checking.current.delete(workspace.id);
      }
    }
  }, [checkComments, isHandoffEnabled]);

  useEffect(() => {
    if (!inputs.insideProgram) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const tick = async () => {
      await watchRun();
      if (!stopped) timer = setTimeout(() => void tick(), COMMENT_WATCH_INTERVAL_MS);
    };
    void tick();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [inputs.insideProgram, watchRun, commentWatchSignal]);

  const heldRef = useRef(heldComments);
  heldRef.current = heldComments;
  const dismissHeldComment = useCallback(
    (workspaceId: string, commentId: number) =>
      setHeldComments((current) => ({ ...current, [workspaceId]: (current[workspaceId] ?? []).filter((comment) => comment.id !== commentId) })),
    [],
  );
  // The user sends a held-back comment to the workspace's thread.
  const sendHeldComment = useCallback(async (workspaceId: string, commentId: number) => {
    const { threads, workspaces } = latest.current;
    const workspace = workspaces.find((entry) => entry.id === workspaceId);
    const comment = heldRef.current[workspaceId]?.find((entry) => entry.id === commentId);
    if (!workspace || !comment) return;
    const task = await lookUpTask(workspaceId);
    const threadId = task?.repo?.sessionId ?? threads.latest().activeThreadIdByWorkspace[workspaceId];
    if (!threadId) throw new Error("This branch has no thread to send the comment to.");
    const sent = await threads.sendUserMessageToThread(workspace, threadId, commentsMessage([{ path: comment.path, line: comment.line, body: comment.body.trim() }]), [], {
      skipPromptExpansion: true,
    });
    if (sent) dismissHeldComment(workspaceId, commentId);
  }, [dismissHeldComment]);

  return {
    handoffByWorkspace,
    homeHandoff,
    setHandoff,
    lastResponses,
    inFlight,
    addCheck,
    toggleCheck,
    removeCheck,
    heldComments,
    sendHeldComment,
    dismissHeldComment,
    bumpCommentWatch: useCallback(() => setCommentWatchSignal((value) => value + 1), []),
  };
}

export type TaskSupervisor = ReturnType<typeof useTaskSupervisor>;
