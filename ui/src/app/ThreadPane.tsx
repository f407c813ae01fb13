// The active workspace's conversation: the thread layer's transcript and approval bar with the thread's
// composer, and the pull-request card in the transcript's steps. Composed here, above the features it joins.
import { memo, useContext, useMemo, type RefObject } from "react";
import { errorText } from "../bridge/errors";
import type { WorkspaceInfo } from "../bridge/types";
import { Composer, type ComposerSetup } from "../features/composer";
import { ApprovalBar, type ThreadItem, approvalKey, statusOf, useActiveThreadId, useThreadActions, useThreadState } from "../features/threads";
import { TranscriptView, type SessionStats } from "../features/transcript";
import { renderPullRequest } from "./renderPullRequest";
import { OpenAgentSettings, OpenFileInPage } from "./openFileInPage";
import { useThreadProcessing } from "./useActiveThreads";

const NO_ITEMS: ThreadItem[] = [];


// The thread's composer and approvals render only when what they show changes: the items, which change
// every frame of a streaming turn, are read by the transcript part alone.
export function ThreadPane({
  workspace,
  composerRef,
  composer,
}: {
  workspace: WorkspaceInfo;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
}) {
  const threads = useThreadActions();
  const activeThreadId = useActiveThreadId(workspace.id);
  const isProcessing = useThreadProcessing(activeThreadId);
  const isReviewing = useThreadState((state) => (activeThreadId ? statusOf(state, activeThreadId).isReviewing : false));
  const sessionStarting = useThreadState((state) => state.sessionStartingByWorkspace[workspace.id] === true);
  const allApprovals = useThreadState((state) => state.approvals);
  const staleApprovalKeys = useThreadState((state) => state.staleApprovalKeys);
  const approvals = useMemo(() => allApprovals.filter((request) => request.workspace_id === workspace.id), [allApprovals, workspace.id]);
  const onSend = async (text: string, images: string[]) => {
    if (isReviewing) return false;
    if (/^\/review\b/i.test(text)) {
      void threads.startReview(text);
      return true;
    }
    // A prompt that cannot be expanded shows its error in the thread and keeps the draft.
    if (threads.checkPromptExpansion(text) !== null) {
      void threads.sendUserMessage(text, images);
      return false;
    }
    try {
      return await threads.sendUserMessage(text, images);
    } catch (error) {
      threads.showWorkspaceChatError(workspace.id, errorText(error));
      return false;
    }
  };
  return (
    <>
      <ThreadTranscript workspace={workspace} activeThreadId={activeThreadId} sessionStarting={sessionStarting} />
      <ApprovalBar
        approvals={approvals}
        actions={{
          decide: threads.handleApprovalDecision,
          remember: threads.handleApprovalRemember,
          dismiss: threads.dismissApproval,
          isStale: (request) => approvalKey(request) in staleApprovalKeys,
        }}
      />
      <div className="p-3">
        <Composer
          ref={composerRef}
          {...composer}
          draftKey={activeThreadId}
          attachmentKey={activeThreadId ?? `draft-${workspace.id}`}
          disabled={isReviewing || sessionStarting}
          canStop={isProcessing}
          pickerDisabled={isProcessing}
          onSend={onSend}
          onStop={() => void threads.interruptTurn()}
        />
      </div>
    </>
  );
}

// The transcript of the shown thread: the part of the pane that follows its items and status. The pane's own
// renders (the thread starts or stops working, as a transition) leave it alone.
const ThreadTranscript = memo(function ThreadTranscript({ workspace, activeThreadId, sessionStarting }: { workspace: WorkspaceInfo; activeThreadId: string | null; sessionStarting: boolean }) {
  const openFileInPage = useContext(OpenFileInPage);
  const openAgentSettings = useContext(OpenAgentSettings);
  const status = useThreadState((state) => (activeThreadId ? statusOf(state, activeThreadId) : null));
  const items = useThreadState((state) => (activeThreadId ? (state.itemsByThread[activeThreadId] ?? NO_ITEMS) : NO_ITEMS));
  const streamingIds = useThreadState((state) => (activeThreadId ? state.streamingByThread[activeThreadId] : undefined));
  const summary = useThreadState((state) =>
    activeThreadId ? state.threadsByWorkspace[workspace.id]?.find((thread) => thread.id === activeThreadId) : undefined,
  );
  return (
    <TranscriptView
      threadId={activeThreadId}
      items={items}
      streamingIds={streamingIds}
      provider={workspace.settings.agentProvider}
      isProcessing={status?.isProcessing ?? false}
      sessionStarting={sessionStarting}
      processingStartedAt={status?.processingStartedAt ?? null}
      retryNotice={status?.retryNotice ?? null}
      workspacePath={workspace.path}
      workspaceName={workspace.name}
      workspaceId={workspace.id}
      stats={sessionStats(summary)}
      renderPullRequest={renderPullRequest}
      onOpenFileInPage={openFileInPage}
      onOpenAgentSettings={openAgentSettings}
    />
  );
});

const count = (value: string | null | undefined) => {
  const number = Number(value ?? 0);
  return Number.isFinite(number) ? number : 0;
};

// The stored statistics of a thread's session, as the status line shows them.
function sessionStats(summary: { inTokens: string | null; outTokens: string | null; cacheReadTokens: string | null; duration: string | null } | undefined): SessionStats | null {
  if (!summary) return null;
  return { inTokens: count(summary.inTokens), outTokens: count(summary.outTokens), cacheReadTokens: count(summary.cacheReadTokens), durationSeconds: count(summary.duration) };
}
