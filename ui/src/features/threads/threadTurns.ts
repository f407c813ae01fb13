// Stopping the active thread's turn (one not yet known is stopped as soon as it starts) and starting a
// review ("/review …") in it.
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { parseReviewTarget, requestErrorText } from "./threadAnswers";
import type { ThreadRuntime } from "./threadRuntime";
import type { ThreadStart } from "./threadStart";

export function createThreadTurns(runtime: ThreadRuntime, { ensureActiveThread }: ThreadStart) {
  const { dispatch, latest, memory, report, processing, addError, messageActivity } = runtime;
  const options = runtime.options;
  const { events } = runtime.store;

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

  return { interruptTurn, startReview };
}
