// What the right panel and the review hold for the active workspace: its git state (which follows the
// agent's activity and changed files on the thread layer's events), the review's line comments, its files
// and the open file, its pull request and the raise flow, the task supervisor, and the scratchpad. The review
// closes by itself once the diffs are read and nothing is left to review.
import { useEffect, type Dispatch } from "react";
import type { AppSettings } from "../bridge/types";
import { useLineComments } from "../features/diff";
import { hasAccountSession } from "../features/account";
import { useFileContent, useWorkspaceFiles } from "../features/files";
import { useGitWorkspace } from "../features/git";
import { usePullRequestFlow, usePullRequests, type MergeMethod } from "../features/pullRequests";
import { useScratchpad } from "../features/scratchpad";
import type { WorkspaceList } from "../features/sidebar";
import { useTaskSupervisor } from "../features/tasks";
import { useThreadActions, useThreadEvent } from "../features/threads";
import type { DebugEntry } from "../services/debugLog";
import type { WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";
import { useThreadProcessing } from "./useActiveThreads";

export interface WorkspacePanelInputs {
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  workspaces: WorkspaceList;
  settings: AppSettings;
  isPhone: boolean;
  activeThreadId: string | null;
  // Whether the account's cloud services can be asked (an account service is configured, cloud features on).
  cloudServices: boolean;
  // Whether the account service can be asked for generated texts (its address set, a session held).
  accountTexts: boolean;
  addDebugEntry: (entry: DebugEntry) => void;
}

export type WorkspacePanels = ReturnType<typeof useWorkspacePanels>;

export function useWorkspacePanels({ frame, dispatch, workspaces, settings, isPhone, activeThreadId, cloudServices, accountTexts, addDebugEntry }: WorkspacePanelInputs) {
  const { activeWorkspace, activeWorkspaceId } = workspaces;
  const threads = useThreadActions();
  const comments = useLineComments(activeThreadId);
  const workspaceFiles = useWorkspaceFiles(activeWorkspaceId, addDebugEntry);
  const diffVisible = activeWorkspace !== null && (isPhone ? frame.compactTab === "git" : frame.reviewOpen);
  // The git panel reads the diffs again when the thread stops working while a diff is shown; followed
  // only then, so that a stream (working at each answer, idle between) does not render the whole frame.
  const activeProcessing = useThreadProcessing(activeThreadId, diffVisible);
  const git = useGitWorkspace({
    workspace: activeWorkspace,
    diffVisible,
    reviewOpen: frame.reviewOpen,
    draftOpen: comments.state.draft !== null,
    activeProcessing,
    fileOpen: frame.selectedFile !== null,
    addDebugEntry,
    accountTexts,
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
  });
  useThreadEvent("agentFilesChanged", git.onAgentFilesChanged);
  useThreadEvent("messageActivity", git.onMessageActivity);
  const pullRequests = usePullRequests(activeWorkspace, workspaces.workspaces);
  const supervisor = useTaskSupervisor({
    workspaces: workspaces.workspaces,
    workspacesLoaded: workspaces.hasLoaded,
    activeWorkspace,
    threads,
    selectWorkspace: workspaces.setActiveWorkspaceId,
    addDebugEntry,
    insideProgram: true,
    available: cloudServices,
    cloudServices: cloudServices && hasAccountSession(),
  });
  const { refreshStatus, refreshLog } = git;
  const prFlow = usePullRequestFlow({
    activeWorkspace,
    threads,
    pullRequests,
    refreshGit: () => {
      void refreshStatus();
      void refreshLog();
    },
    bumpCommentWatch: supervisor.bumpCommentWatch,
    accountTexts,
  });
  // What the pull request's merge controls take, in the Changes panel and in the composer's change summary.
  const mergeControls = activeWorkspace && {
    workspaceId: activeWorkspace.id,
    record: pullRequests.record,
    merging: pullRequests.merging,
    disabled: git.actions.isPushing,
    onMerge: (method: MergeMethod) => void pullRequests.merge(method),
  };
  useEffect(() => {
    if (frame.reviewOpen && activeThreadId && !git.diffsLoading && !git.diffsError && git.entries.length === 0) dispatch({ type: "closeReview", isPhone });
  }, [frame.reviewOpen, activeThreadId, git.diffsLoading, git.diffsError, git.entries.length, isPhone, dispatch]);
  const fileContent = useFileContent(activeWorkspaceId, frame.selectedFile, git.fileViewVersion);
  const scratchpad = useScratchpad(activeWorkspace, git.status.branchName, settings.scratchpadEnabled);
  return { comments, workspaceFiles, git, pullRequests, mergeControls, supervisor, prFlow, fileContent, scratchpad };
}
