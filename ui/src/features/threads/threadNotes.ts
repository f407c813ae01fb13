// The messages the page itself adds to a thread: errors, work steps (whose running text is the workspace's
// progress label) and a new task's placeholder thread, which the real thread takes over.
import type { WorkStep } from "./threadLifecycle";
import type { ThreadRuntime } from "./threadRuntime";

export function createThreadNotes(runtime: ThreadRuntime) {
  const { dispatch, latest, ensure, addError } = runtime;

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
    addErrorMessage: (threadId: string, text: string) => dispatch({ type: "addErrorMessage", threadId, text }),
    showWorkspaceChatError,
    reportWorkStep,
    beginPendingWorkThread,
    adoptPendingWorkThread,
  };
}
