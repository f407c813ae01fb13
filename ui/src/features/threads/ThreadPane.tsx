// The active workspace's conversation with its approval bar and composer.
import type { RefObject } from "react";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { Composer, type ComposerProps } from "../composer/Composer";
import { ApprovalBar } from "./ApprovalBar";
import { statusOf } from "./threadReducer";
import { TranscriptView } from "../transcript/TranscriptView";
import type { SessionStats } from "../transcript/MessageRows";
import type { Threads } from "./useThreads";

// What the composer needs beyond the thread: the picker, the suggestion lists and the shortcuts.
export type ComposerSetup = Pick<ComposerProps, "selection" | "files" | "skills" | "modelShortcut" | "accessShortcut">;

export function ThreadPane({
  workspace,
  threads,
  composerRef,
  composer,
}: {
  workspace: WorkspaceInfo;
  threads: Threads;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
}) {
  const activeThreadId = threads.activeThreadId;
  const status = activeThreadId ? statusOf(threads.state, activeThreadId) : null;
  const isProcessing = status?.isProcessing ?? false;
  const sessionStarting = threads.sessionStartingByWorkspace[workspace.id] === true;
  const summary = activeThreadId ? threads.state.threadsByWorkspace[workspace.id]?.find((thread) => thread.id === activeThreadId) : undefined;
  const approvals = threads.state.approvals.filter((request) => request.workspace_id === workspace.id);
  const onSend = async (text: string, images: string[]) => {
    if (status?.isReviewing) return false;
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
      <TranscriptView
        threadId={activeThreadId}
        items={threads.activeItems}
        provider={workspace.settings.agentProvider}
        isProcessing={isProcessing}
        sessionStarting={sessionStarting}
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
        <Composer
          ref={composerRef}
          {...composer}
          draftKey={activeThreadId}
          attachmentKey={activeThreadId ?? `draft-${workspace.id}`}
          disabled={status?.isReviewing === true || sessionStarting}
          canStop={isProcessing}
          pickerDisabled={isProcessing}
          onSend={onSend}
          onStop={() => void threads.interruptTurn()}
        />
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
