// One call of the task supervisor's service, reported as a work step in the thread it names: a new prompt
// ("understanding your task") or a turn's output ("checking for follow-up"). The answer is also written to
// the task's stored supervisor state; a failure is shown in the step and answers null.
import { dbTaskUpdateSupervisorState, taskSupervisorTurn } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { DebugEntry } from "../../services/debugLog";
import type { ThreadActions } from "../threads";
import { readTurnResponse, supervisorErrorText, type TurnResponse } from "./supervisorModel";
import type { TaskLookup } from "./taskLookup";

export type SupervisorMode = { kind: "prompt"; text: string; images: string[] } | { kind: "output"; text: string };

export interface TurnContext {
  threads: ThreadActions;
  debug: (source: DebugEntry["source"], label: string, payload?: unknown) => void;
}

export async function supervisorTurn(
  context: TurnContext,
  workspaceId: string,
  task: TaskLookup,
  repoId: string,
  reportThreadId: string,
  mode: SupervisorMode,
): Promise<TurnResponse | null> {
  const prompt = mode.kind === "prompt";
  const stepId = `${prompt ? "supervisor-understand" : "supervisor-check"}-${Date.now()}`;
  const report = context.threads.reportWorkStep;
  report(reportThreadId, { id: stepId, text: prompt ? "understanding your task...." : "checking for follow-up...", state: "loading" });
  const payload = { taskId: task.taskId, repoId, workspaceId, mode: mode.kind, textLength: mode.text.length, images: prompt ? mode.images.length : 0 };
  console.info("[task-supervisor] turn request", payload);
  context.debug("client", "task-supervisor/turn", payload);
  try {
    const raw = await taskSupervisorTurn(
      prompt
        ? { repoId, taskId: task.taskId, workspaceId, userPrompt: mode.text ?? "", images: mode.images.length ? mode.images : null }
        : { repoId, taskId: task.taskId, workspaceId, modelOutput: mode.text },
    );
    const response = readTurnResponse(raw);
    console.info("[task-supervisor] turn response", response);
    context.debug("client", "task-supervisor/turn response", response);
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
    context.debug("error", "task-supervisor/turn error", text);
    report(reportThreadId, { id: stepId, text: supervisorErrorText(text), state: "error" });
    return null;
  }
}
