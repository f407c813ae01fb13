// The supervisor's part in a worktree's turns, on the thread layer's events: a message first goes to the
// service, whose prompt (or, when blank, the user's text) goes to the agent; after a turn has ended the
// agent's last answer goes to it, and its follow-up, "complete", "stuck" or "raise_pr" is acted on; a stopped
// turn is reported without waiting. Only for a task with Handoff on, and one call per workspace at a time.
import { useCallback, type RefObject } from "react";
import { dbTaskRepoUpdateAgentStatus, dbTaskUpdateStatus, taskSupervisorTurn } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { statusOf, useThreadEvent, type ThreadActions, type ThreadStoreEvents } from "../threads";
import type { InFlight, SupervisorResponses } from "./supervisorState";
import { actionOf } from "./supervisorModel";
import { supervisorTurn, type TurnContext } from "./supervisorTurn";
import { lookUpTask } from "./taskLookup";

type BeforeAgentMessage = (...args: Parameters<ThreadStoreEvents["beforeAgentMessage"]>) => Promise<{ agentText?: string; userMessageText?: string }>;

// The agent's output of a turn: the text the thread layer passed, else the thread's last agent message.
function turnOutput(threads: ThreadActions, threadId: string, lastAgentText?: string): string {
  return lastAgentText?.trim() || (threads.latest().lastAgentMessageByThread?.[threadId]?.text ?? "").trim();
}

export function useSupervisorTurns(
  latest: RefObject<{ threads: ThreadActions; workspaces: WorkspaceInfo[] }>,
  debug: TurnContext["debug"],
  { storeResponse }: SupervisorResponses,
  { inFlightRef, markInFlight }: InFlight,
  isHandoffEnabled: (workspaceId: string) => boolean,
) {
  const context = useCallback((): TurnContext => ({ threads: latest.current.threads, debug }), [latest, debug]);

  const onUserMessageBeforeAgent = useCallback<BeforeAgentMessage>(
    async ({ workspace, threadId, userPrompt, images }) => {
      const unchanged = { agentText: userPrompt, userMessageText: userPrompt };
      if (workspace.kind !== "worktree" || inFlightRef.current.has(workspace.id) || !isHandoffEnabled(workspace.id)) return unchanged;
      const task = await lookUpTask(workspace.id);
      if (!task?.repo || !task.handoff) return unchanged;
      markInFlight(workspace.id, true);
      try {
        const reportThreadId = task.repo.sessionId ?? threadId;
        const response = await supervisorTurn(context(), workspace.id, task, task.repo.repoId, reportThreadId, { kind: "prompt", text: userPrompt, images });
        void dbTaskRepoUpdateAgentStatus(task.taskId, task.repo.repoId, "running").catch(() => undefined);
        if (!response) return unchanged;
        await storeResponse(workspace.id, task.taskId, response);
        return { agentText: (response.promptToClient ?? "").trim() || userPrompt, userMessageText: userPrompt };
      } finally {
        markInFlight(workspace.id, false);
      }
    },
    [isHandoffEnabled, markInFlight, context, storeResponse],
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
        const response = await supervisorTurn(context(), workspaceId, task, repoId, reportThreadId, { kind: "output", text: output });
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
    [isHandoffEnabled, markInFlight, context, storeResponse],
  );

  const onTurnCompleted = useCallback((workspaceId: string, threadId: string, lastAgentText?: string) => void afterTurn(workspaceId, threadId, lastAgentText), [afterTurn]);

  const onTurnInterrupted = useCallback(
    (workspaceId: string, threadId: string, lastAgentText?: string) => {
      const workspace = latest.current.workspaces.find((entry) => entry.id === workspaceId);
      const output = turnOutput(latest.current.threads, threadId, lastAgentText);
      if (workspace?.kind !== "worktree" || !output || !isHandoffEnabled(workspaceId)) return;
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
    [debug, isHandoffEnabled],
  );

  useThreadEvent("beforeAgentMessage", onUserMessageBeforeAgent);
  useThreadEvent("turnCompleted", onTurnCompleted);
  useThreadEvent("turnInterrupted", onTurnInterrupted);
  useThreadEvent("handoffEnabled", isHandoffEnabled);
}
