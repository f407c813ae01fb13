// Sending to a thread: custom prompts expanded, the supervisor asked first where it listens. A failure is
// shown in the thread; the answers say whether the agent took the message.
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { trackPromptEvent } from "../../services/analytics";
import { expandCustomPrompt } from "./promptExpansion";
import { modelForProvider, providerOfThread, requestErrorText, turnIdOf } from "./threadAnswers";
import type { SendOptions } from "./threadLifecycle";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";
import type { ThreadStart } from "./threadStart";

export function createThreadSend(runtime: ThreadRuntime, persistence: ThreadPersistence, { ensureActiveThread }: ThreadStart) {
  const { dispatch, latest, memory, report, processing, addError, messageActivity, handedOff } = runtime;
  const options = runtime.options;
  const { events } = runtime.store;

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

  return { sendUserMessageToThread, sendUserMessage, checkPromptExpansion };
}
