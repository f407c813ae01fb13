// The active workspace's conversation with its approval bar and composer.
import type { RefObject } from "react";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { Composer } from "../composer/Composer";
import { ApprovalBar } from "./ApprovalBar";
import { statusOf } from "./threadReducer";
import { TranscriptView } from "../transcript/TranscriptView";
import type { SessionStats } from "../transcript/MessageRows";
import type { Threads } from "./useThreads";

export function ThreadPane({ workspace, threads, composerRef }: { workspace: WorkspaceInfo; threads: Threads; composerRef: RefObject<HTMLTextAreaElement | null> }) {
  const status = threads.activeThreadId ? statusOf(threads.state, threads.activeThreadId) : null;
  const isProcessing = status?.isProcessing ?? false;
  const summary = threads.activeThreadId ? threads.state.threadsByWorkspace[workspace.id]?.find((thread) => thread.id === threads.activeThreadId) : undefined;
  const approvals = threads.state.approvals.filter((request) => request.workspace_id === workspace.id);
  const onSend = (text: string) => {
    if (/^\/review\b/i.test(text.trim())) {
      void threads.startReview(text);
      return true;
    }
    // A prompt that cannot be expanded shows its error in the thread and keeps the draft.
    const accepted = threads.checkPromptExpansion(text) === null;
    void threads.sendUserMessage(text).catch((error) => threads.showWorkspaceChatError(workspace.id, errorText(error)));
    return accepted;
  };
  return (
    <>
      <TranscriptView
        threadId={threads.activeThreadId}
        items={threads.activeItems}
        provider={workspace.settings.agentProvider}
        isProcessing={isProcessing}
        sessionStarting={Boolean(threads.sessionStartingByWorkspace[workspace.id])}
        processingStartedAt={status?.processingStartedAt ?? null}
        workspacePath={workspace.path}
        workspaceName={workspace.name}
        workspaceId={workspace.id}
        stats={sessionStats(summary)}
      />
      <ApprovalBar
        approvals={approvals}
        actions={{
          decide: threads.handleApprovalDecision,
          remember: threads.handleApprovalRemember,
          dismiss: threads.dismissApproval,
          isStale: threads.isApprovalStale,
        }}
      />
      <div className="p-3">
        <Composer ref={composerRef} placeholder="Ask the agent…" onSend={onSend} isProcessing={isProcessing} onStop={() => void threads.interruptTurn()} />
      </div>
    </>
  );
}

const count = (value: string | null | undefined) => {
  const number = Number(value ?? 0);
  return Number.isFinite(number) ? number : 0;
};

// The stored statistics of a thread's session, as the status line shows them.
function sessionStats(summary: { inTokens: string | null; outTokens: string | null; cacheReadTokens: string | null; duration: string | null } | undefined): SessionStats | null {
  if (!summary) return null;
  return { inTokens: count(summary.inTokens), outTokens: count(summary.outTokens), cacheReadTokens: count(summary.cacheReadTokens), durationSeconds: count(summary.duration) };
}
