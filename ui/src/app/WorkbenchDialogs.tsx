// The frame's dialogs: a new branch (worktree), renaming a branch and renaming a thread.
import type { Dispatch } from "react";
import { NewBranchDialog, type WorkspaceList } from "../features/sidebar";
import { useThreadActions } from "../features/threads";
import type { WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";

export function WorkbenchDialogs({
  frame,
  dispatch,
  workspaces,
  isPhone,
  focusComposerSoon,
}: {
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  workspaces: WorkspaceList;
  isPhone: boolean;
  focusComposerSoon: () => void;
}) {
  const { renameThread, resetWorkspaceThreads } = useThreadActions();
  const { newBranch, renameBranch, renameThread: threadToRename } = frame;
  return (
    <>
      {newBranch && (
        <NewBranchDialog
          initialName={newBranch.name}
          onClose={() => dispatch({ type: "closeDialog", dialog: "newBranch" })}
          onConfirm={async (branch) => {
            // The new worktree becomes the active workspace.
            const created = await workspaces.addWorktreeAgent(newBranch.parent, branch);
            if (!created) return;
            dispatch({ type: "selectWorkspace", isPhone });
            focusComposerSoon();
          }}
        />
      )}
      {renameBranch && (
        <NewBranchDialog
          title="Rename branch"
          confirmLabel="Rename"
          busyText="Renaming branch…"
          initialName={renameBranch.worktree?.branch ?? renameBranch.name}
          onClose={() => dispatch({ type: "closeDialog", dialog: "renameBranch" })}
          onConfirm={async (branch) => {
            // The rename restarts the worktree's agent, which knows none of its threads until each is resumed.
            const renamed = await workspaces.renameWorktree(renameBranch.id, branch);
            if (renamed) resetWorkspaceThreads(renameBranch.id);
          }}
        />
      )}
      {threadToRename && (
        <NewBranchDialog
          title="Rename thread"
          confirmLabel="Rename"
          busyText="Renaming…"
          label="Thread name"
          hint="Press 'Enter' to confirm or 'Escape' to cancel"
          initialName={threadToRename.name}
          onClose={() => dispatch({ type: "closeDialog", dialog: "renameThread" })}
          onConfirm={async (name) => {
            if (name.trim()) renameThread(threadToRename.workspaceId, threadToRename.threadId, name.trim());
          }}
        />
      )}
    </>
  );
}
