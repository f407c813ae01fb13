// The agent servers' streamed messages, reasoning, tool output and items into the thread store.
import { claudeLoginErrorFor } from "./threadAnswers";
import type { AppServerEventHandlers } from "./appServerEvents";
import { threadItemFromAgentItem, SANDBOX_FAILURE_NOTICE, SANDBOX_FAILURE_ROW } from "./threadItems";
import type { ThreadRuntime } from "./threadRuntime";

type Json = Record<string, unknown>;

type ItemHandlers = Pick<
  AppServerEventHandlers,
  | "onAgentMessageDelta"
  | "onAgentMessageCompleted"
  | "onAgentMessageSegmentCompleted"
  | "onItemStarted"
  | "onItemCompleted"
  | "onReasoningSummaryDelta"
  | "onReasoningTextDelta"
  | "onCommandOutputDelta"
  | "onFileChangeOutputDelta"
  | "onTerminalInteraction"
>;

// `filesChanged` announces the agent's changed files (a file change item).
export function createItemEventHandlers(runtime: ThreadRuntime, filesChanged: () => void): ItemHandlers {
  const { dispatch, memory, processing, ensure, messageActivity, hasCustomName } = runtime;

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
    if (item.type === "fileChange") filesChanged();
  }

  return {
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
  };
}
