// What the workbench frame shows, as one state record changed only by this pure transition: the
// settings page, the centre (thread or file), the review and its style, the open file, the right panel's
// mode, the phone's tab and Git view, the branch and thread dialogs, the home page's mode and repository,
// the cloud task on the Cloud page, and which workspaces' agents have connected. The region sizes and the
// collapsed flags are the layout's (useLayoutState.ts), which persists them.
import type { WorkspaceInfo } from "../bridge/types";
import type { DiffStyle } from "../features/diff";
import type { SettingsSection } from "../features/settings";
import type { HomeMode } from "../features/sidebar";

export type CenterMode = "chat" | "file";
export type CompactTab = "codex" | "projects" | "git" | "log";
export type RightPanelMode = "git" | "files" | "checklist" | "scratchpad" | "terminal";
export type PhoneGitView = "changes" | "files";

export interface WorkbenchFrame {
  // `id` grows with every opening, so that opening at the same section again still selects it.
  settingsPage: { section: SettingsSection | null; id: number } | null;
  centerMode: CenterMode;
  reviewOpen: boolean;
  // The diff under review, and a count that grows with each request to scroll the viewer to it.
  selectedDiffPath: string | null;
  diffScrollRequest: number;
  selectedFile: string | null;
  rightPanelMode: RightPanelMode;
  compactTab: CompactTab;
  newBranch: { parent: WorkspaceInfo; name: string } | null;
  renameBranch: WorkspaceInfo | null;
  renameThread: { workspaceId: string; threadId: string; name: string } | null;
  // What the home page shows while no workspace is active, and the repository a new task starts in.
  homeMode: HomeMode;
  homeRepositoryId: string | null;
  // The task open on the Cloud page (its list while null).
  cloudTaskId: string | null;
  diffStyle: DiffStyle;
  phoneGitView: PhoneGitView;
  // Workspaces whose agent has connected since the page opened (their custom prompts and models can be read).
  connectedWorkspaceIds: ReadonlySet<string>;
}

export const initialWorkbenchFrame: WorkbenchFrame = {
  settingsPage: null,
  centerMode: "chat",
  reviewOpen: false,
  selectedDiffPath: null,
  diffScrollRequest: 0,
  selectedFile: null,
  rightPanelMode: "git",
  compactTab: "codex",
  newBranch: null,
  renameBranch: null,
  renameThread: null,
  homeMode: "new-task",
  homeRepositoryId: null,
  cloudTaskId: null,
  diffStyle: "unified",
  phoneGitView: "changes",
  connectedWorkspaceIds: new Set(),
};

export type FrameDialog = "newBranch" | "renameBranch" | "renameThread";

export type WorkbenchFrameAction =
  | { type: "openSettings"; section: SettingsSection | null }
  | { type: "closeSettings" }
  // Back to the thread from a file or a review.
  | { type: "leaveDiffView" }
  | { type: "selectWorkspace"; isPhone: boolean }
  | { type: "selectHome"; isPhone: boolean }
  // Another workspace became active: its file and review are not open.
  | { type: "workspaceChanged" }
  // On the phone without an active workspace only the repositories can be shown.
  | { type: "fitCompactTab"; isPhone: boolean; hasWorkspace: boolean }
  | { type: "selectCompactTab"; tab: CompactTab; hasWorkspace: boolean }
  | { type: "openFile"; path: string; isPhone: boolean }
  | { type: "closeFile" }
  // Opens the review at the first changed file; nothing happens without changes.
  | { type: "openReview"; firstChangedFile: string | undefined }
  | { type: "toggleReview"; firstChangedFile: string | undefined }
  // A changed file chosen in the git panel: the review opens at it.
  | { type: "openDiff"; path: string; isPhone: boolean }
  // The review closes (its close button, or it has nothing left to show).
  | { type: "closeReview"; isPhone: boolean }
  | { type: "toggleGitSidebar"; isPhone: boolean; rightPanelCollapsed: boolean; firstChangedFile: string | undefined }
  | { type: "showRightPanel"; mode: RightPanelMode }
  | { type: "openNewBranch"; parent: WorkspaceInfo; name: string }
  | { type: "openRenameBranch"; worktree: WorkspaceInfo }
  | { type: "openRenameThread"; workspaceId: string; threadId: string; name: string }
  | { type: "closeDialog"; dialog: FrameDialog }
  // A home page mode chosen: the Cloud page opens on its list.
  | { type: "showHomeMode"; mode: HomeMode }
  | { type: "selectHomeRepository"; id: string | null }
  | { type: "selectCloudTask"; taskId: string | null }
  | { type: "setDiffStyle"; style: DiffStyle }
  | { type: "showPhoneGitView"; view: PhoneGitView }
  | { type: "workspaceConnected"; workspaceId: string };

const leaveDiffView = (frame: WorkbenchFrame): WorkbenchFrame => ({ ...frame, centerMode: "chat", reviewOpen: false, selectedDiffPath: null });

function openReview(frame: WorkbenchFrame, firstChangedFile: string | undefined): WorkbenchFrame {
  if (firstChangedFile === undefined) return frame;
  return { ...frame, reviewOpen: true, centerMode: "chat", rightPanelMode: "git", selectedDiffPath: frame.selectedDiffPath ?? firstChangedFile };
}

export function workbenchFrameReducer(frame: WorkbenchFrame, action: WorkbenchFrameAction): WorkbenchFrame {
  switch (action.type) {
    case "openSettings":
      return { ...frame, settingsPage: { section: action.section, id: (frame.settingsPage?.id ?? 0) + 1 } };
    case "closeSettings":
      return frame.settingsPage ? { ...frame, settingsPage: null } : frame;
    case "leaveDiffView":
      return leaveDiffView(frame);
    case "selectWorkspace":
      return { ...leaveDiffView(frame), compactTab: action.isPhone ? "codex" : frame.compactTab };
    case "selectHome":
      return { ...leaveDiffView(frame), compactTab: action.isPhone ? "projects" : frame.compactTab };
    case "workspaceChanged":
      return { ...frame, selectedFile: null, reviewOpen: false };
    case "fitCompactTab":
      return action.isPhone && !action.hasWorkspace && frame.compactTab !== "projects" ? { ...frame, compactTab: "projects" } : frame;
    case "selectCompactTab": {
      const allowed = action.hasWorkspace || action.tab === "projects" || action.tab === "log";
      return { ...frame, compactTab: allowed ? action.tab : "projects" };
    }
    case "openFile":
      return {
        ...frame,
        selectedFile: action.path,
        selectedDiffPath: null,
        reviewOpen: false,
        rightPanelMode: "files",
        centerMode: action.isPhone ? "file" : "chat",
        compactTab: action.isPhone ? "git" : frame.compactTab,
      };
    case "closeFile":
      return { ...frame, selectedFile: null, centerMode: frame.centerMode === "file" ? "chat" : frame.centerMode };
    case "openReview":
      return openReview(frame, action.firstChangedFile);
    case "toggleReview":
      return frame.reviewOpen ? { ...frame, reviewOpen: false } : openReview(frame, action.firstChangedFile);
    case "openDiff":
      return {
        ...frame,
        reviewOpen: true,
        centerMode: "chat",
        rightPanelMode: "git",
        selectedDiffPath: action.path,
        diffScrollRequest: frame.diffScrollRequest + 1,
        selectedFile: null,
        compactTab: action.isPhone ? "git" : frame.compactTab,
      };
    case "closeReview":
      return { ...frame, reviewOpen: false, selectedDiffPath: null, compactTab: action.isPhone && frame.compactTab === "git" ? "codex" : frame.compactTab };
    case "toggleGitSidebar":
      if (action.isPhone) {
        if (frame.reviewOpen) return { ...frame, reviewOpen: false };
        return openReview({ ...frame, rightPanelMode: "git", compactTab: "git" }, action.firstChangedFile);
      }
      // The desktop's panel opens or closes with it (the layout's flag).
      if (action.rightPanelCollapsed) {
        const shown = { ...frame, rightPanelMode: "git" as const };
        return frame.reviewOpen ? shown : openReview(shown, action.firstChangedFile);
      }
      return { ...frame, reviewOpen: false };
    case "showRightPanel":
      return { ...frame, rightPanelMode: action.mode };
    case "openNewBranch":
      return { ...frame, newBranch: { parent: action.parent, name: action.name } };
    case "openRenameBranch":
      return { ...frame, renameBranch: action.worktree };
    case "openRenameThread":
      return { ...frame, renameThread: { workspaceId: action.workspaceId, threadId: action.threadId, name: action.name } };
    case "closeDialog":
      return { ...frame, [action.dialog]: null };
    case "showHomeMode":
      return frame.homeMode === action.mode && frame.cloudTaskId === null ? frame : { ...frame, homeMode: action.mode, cloudTaskId: null };
    case "selectHomeRepository":
      return frame.homeRepositoryId === action.id ? frame : { ...frame, homeRepositoryId: action.id };
    case "selectCloudTask":
      return frame.cloudTaskId === action.taskId ? frame : { ...frame, cloudTaskId: action.taskId };
    case "setDiffStyle":
      return frame.diffStyle === action.style ? frame : { ...frame, diffStyle: action.style };
    case "showPhoneGitView":
      return frame.phoneGitView === action.view ? frame : { ...frame, phoneGitView: action.view };
    case "workspaceConnected":
      return frame.connectedWorkspaceIds.has(action.workspaceId)
        ? frame
        : { ...frame, connectedWorkspaceIds: new Set([...frame.connectedWorkspaceIds, action.workspaceId]) };
  }
}
