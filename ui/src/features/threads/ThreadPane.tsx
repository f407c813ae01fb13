// The active workspace's conversation with its approval bar and composer.
import type { RefObject } from "react";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { Composer } from "../composer/Composer";
import { ApprovalBar } from "./ApprovalBar";
import { statusOf } from "./threadReducer";
import { ThreadView } from "./ThreadView";
import type { Threads } from "./useThreads";

export function ThreadPane({ workspace, threads, composerRef }: { workspace: WorkspaceInfo; threads: Threads; composerRef: RefObject<HTMLTextAreaElement | null> }) {
  const isProcessing = threads.activeThreadId ? statusOf(threads.state, threads.activeThreadId).isProcessing : false;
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
      <ThreadView workspace={workspace} items={threads.activeItems} isProcessing={isProcessing} />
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
