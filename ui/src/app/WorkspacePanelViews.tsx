// The active workspace's panels as the frame places them: the file viewer, the review, the Changes panel
// with the pull request's actions, the Checklist and the Files panel. Null while no workspace is active
// (the viewer and the review are drawn only where the frame shows them).
import { useCallback, type Dispatch } from "react";
import type { WorkspaceInfo } from "../bridge/types";
import { ReviewPane, type DiffStyle } from "../features/diff";
import { FilesPanel, FileViewer } from "../features/files";
import { GitPanel } from "../features/git";
import { PullRequestActions } from "../features/pullRequests";
import { ChecklistPanel } from "../features/tasks";
import type { WorkbenchNavigation } from "./useWorkbenchNavigation";
import type { WorkspacePanels } from "./useWorkspacePanels";
import type { WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";

export function useWorkspacePanelViews(
  frame: WorkbenchFrame,
  dispatch: Dispatch<WorkbenchFrameAction>,
  activeWorkspace: WorkspaceInfo | null,
  panels: WorkspacePanels,
  navigation: WorkbenchNavigation,
) {
  const { isPhone } = navigation;
  const { git, comments, fileContent, workspaceFiles, mergeControls, prFlow, supervisor } = panels;
  const setDiffStyle = useCallback((style: DiffStyle) => dispatch({ type: "setDiffStyle", style }), [dispatch]);
  const openDiff = useCallback((path: string) => dispatch({ type: "openDiff", path, isPhone }), [isPhone, dispatch]);
  const closeReview = useCallback(() => dispatch({ type: "closeReview", isPhone }), [isPhone, dispatch]);
  const firstChangedFile = git.changedFiles[0];
  const toggleReview = useCallback(() => dispatch({ type: "toggleReview", firstChangedFile }), [firstChangedFile, dispatch]);
  const fileViewer = (
    <FileViewer path={frame.selectedFile} content={fileContent.content} isLoading={fileContent.isLoading} error={fileContent.error} onClose={navigation.closeFile} />
  );
  const reviewPane = (
    <ReviewPane
      diffs={git.entries}
      diffDataVersion={git.diffDataVersion}
      selectedPath={frame.selectedDiffPath}
      scrollRequestId={frame.diffScrollRequest}
      isLoading={git.diffsLoading}
      error={git.diffsError}
      diffStyle={frame.diffStyle}
      onDiffStyle={setDiffStyle}
      comments={comments.state}
      dispatchComments={comments.dispatch}
      onClose={closeReview}
    />
  );
  const pullRequestActions = activeWorkspace && mergeControls && (
    <PullRequestActions {...mergeControls} workspaceName={activeWorkspace.name} raising={prFlow.raising.has(activeWorkspace.id)} onCreate={prFlow.openRaise} />
  );
  const gitPanel = activeWorkspace && (
    <GitPanel
      workspace={activeWorkspace}
      status={git.status}
      log={git.log}
      actions={git.actions}
      message={git.message}
      suggestedMessage={git.suggestedMessage}
      onMessageChange={git.setMessage}
      reviewOpen={frame.reviewOpen}
      onToggleReview={toggleReview}
      onOpenDiff={openDiff}
      onChooseRoot={git.chooseRoot}
      pullRequest={pullRequestActions}
    />
  );
  const checklistPanel = activeWorkspace && (
    <ChecklistPanel
      items={supervisor.lastResponses[activeWorkspace.id]?.verificationItems ?? []}
      isWorktree={activeWorkspace.kind === "worktree"}
      handoff={supervisor.handoffByWorkspace[activeWorkspace.id] ?? false}
      onHandoff={(on) => void supervisor.setHandoff(activeWorkspace.id, on)}
      onAdd={(text) => supervisor.addCheck(activeWorkspace.id, text)}
      onToggle={(id) => supervisor.toggleCheck(activeWorkspace.id, id)}
      onRemove={(id) => supervisor.removeCheck(activeWorkspace.id, id)}
      heldComments={supervisor.heldComments[activeWorkspace.id] ?? []}
      onSendHeld={(id) => supervisor.sendHeldComment(activeWorkspace.id, id)}
      onDismissHeld={(id) => supervisor.dismissHeldComment(activeWorkspace.id, id)}
      pullRequest={pullRequestActions}
    />
  );
  const filesPanel = activeWorkspace && (
    <FilesPanel workspacePath={activeWorkspace.path} files={workspaceFiles.files} isLoading={workspaceFiles.isLoading} onSelectFile={navigation.openFile} />
  );
  return { fileViewer, reviewPane, gitPanel, checklistPanel, filesPanel };
}
