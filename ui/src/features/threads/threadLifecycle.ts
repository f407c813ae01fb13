// A thread's life as the user drives it: start (one session start per workspace at a time), resume,
// activate, send (custom prompts expanded, the supervisor consulted first where it applies), stop,
// review; and the messages the page itself adds to a thread (errors, work steps, a new task's
// placeholder thread).
import type { ThreadPersistence } from "./threadPersistence";
import { createThreadNotes } from "./threadNotes";
import { createThreadResume } from "./threadResume";
import type { ThreadRuntime } from "./threadRuntime";
import { createThreadSend } from "./threadSend";
import { createThreadStart } from "./threadStart";
import { createThreadTurns } from "./threadTurns";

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

// The parts, put together: resuming and showing (threadResume.ts), starting (threadStart.ts), sending
// (threadSend.ts), stopping and reviewing (threadTurns.ts), and the messages the page adds (threadNotes.ts).
export function createThreadLifecycle(runtime: ThreadRuntime, persistence: ThreadPersistence) {
  const resume = createThreadResume(runtime, persistence);
  const start = createThreadStart(runtime, persistence, resume);
  const send = createThreadSend(runtime, persistence, start);
  const turns = createThreadTurns(runtime, start);
  const notes = createThreadNotes(runtime);
  const { resumeThread, settleTurnsAfterReconnect, refreshAccountRateLimits } = resume;
  return {
    resumeThread,
    settleTurnsAfterReconnect,
    refreshAccountRateLimits,
    // What views and other features call.
    actions: {
      setActiveThreadId: resume.setActiveThreadId,
      refreshThread: resume.refreshThread,
      resetWorkspaceThreads: resume.resetWorkspaceThreads,
      startThreadForWorkspace: start.startThreadForWorkspace,
      startThread: start.startThread,
      bootstrapWorkspaceSession: start.bootstrapWorkspaceSession,
      syncWorkspaceAgentSession: start.syncWorkspaceAgentSession,
      sendUserMessage: send.sendUserMessage,
      sendUserMessageToThread: send.sendUserMessageToThread,
      checkPromptExpansion: send.checkPromptExpansion,
      interruptTurn: turns.interruptTurn,
      startReview: turns.startReview,
      refreshAccountRateLimits,
      addErrorMessage: notes.addErrorMessage,
      showWorkspaceChatError: notes.showWorkspaceChatError,
      reportWorkStep: notes.reportWorkStep,
      beginPendingWorkThread: notes.beginPendingWorkThread,
      adoptPendingWorkThread: notes.adoptPendingWorkThread,
    },
  };
}
