import { describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../bridge/types";
import { initialWorkbenchFrame, workbenchFrameReducer, type WorkbenchFrame, type WorkbenchFrameAction } from "./workbenchFrame";

const frame = (over: Partial<WorkbenchFrame> = {}): WorkbenchFrame => ({ ...initialWorkbenchFrame, ...over });
const run = (start: WorkbenchFrame, ...actions: WorkbenchFrameAction[]) => actions.reduce(workbenchFrameReducer, start);
const worktree = { id: "w2", name: "feat" } as WorkspaceInfo;

// A file open beside a review, on the desktop.
const reviewing = frame({ reviewOpen: true, selectedDiffPath: "a.ts", selectedFile: "b.ts", rightPanelMode: "files" });

describe("frame transitions", () => {
  it.each<{ name: string; start: WorkbenchFrame; actions: WorkbenchFrameAction[]; want: Partial<WorkbenchFrame> }>([
    {
      name: "opening the settings again counts up, so the same section is selected again",
      start: frame(),
      actions: [{ type: "openSettings", section: "git" }, { type: "openSettings", section: "git" }],
      want: { settingsPage: { section: "git", id: 2 } },
    },
    { name: "closing the settings", start: frame({ settingsPage: { section: null, id: 3 } }), actions: [{ type: "closeSettings" }], want: { settingsPage: null } },
    {
      name: "selecting a workspace on the phone leaves the review for its thread",
      start: { ...reviewing, centerMode: "file", compactTab: "git" },
      actions: [{ type: "selectWorkspace", isPhone: true }],
      want: { centerMode: "chat", reviewOpen: false, selectedDiffPath: null, compactTab: "codex", selectedFile: "b.ts" },
    },
    {
      name: "selecting a workspace on the desktop keeps the phone's tab",
      start: frame({ compactTab: "log" }),
      actions: [{ type: "selectWorkspace", isPhone: false }],
      want: { compactTab: "log" },
    },
    { name: "going home on the phone shows the repositories", start: frame(), actions: [{ type: "selectHome", isPhone: true }], want: { compactTab: "projects" } },
    {
      name: "another workspace closes the file and the review",
      start: reviewing,
      actions: [{ type: "workspaceChanged" }],
      want: { selectedFile: null, reviewOpen: false, selectedDiffPath: "a.ts" },
    },
    {
      name: "the phone without a workspace shows only the repositories",
      start: frame({ compactTab: "git" }),
      actions: [{ type: "fitCompactTab", isPhone: true, hasWorkspace: false }],
      want: { compactTab: "projects" },
    },
    {
      name: "with a workspace, or on the desktop, the tab stays",
      start: frame({ compactTab: "git" }),
      actions: [
        { type: "fitCompactTab", isPhone: true, hasWorkspace: true },
        { type: "fitCompactTab", isPhone: false, hasWorkspace: false },
      ],
      want: { compactTab: "git" },
    },
    {
      name: "without a workspace the tab bar opens only the repositories and the log",
      start: frame(),
      actions: [{ type: "selectCompactTab", tab: "git", hasWorkspace: false }],
      want: { compactTab: "projects" },
    },
    { name: "the log tab needs no workspace", start: frame(), actions: [{ type: "selectCompactTab", tab: "log", hasWorkspace: false }], want: { compactTab: "log" } },
    {
      name: "a file on the desktop docks beside the thread and closes the review",
      start: reviewing,
      actions: [{ type: "openFile", path: "c.ts", isPhone: false }],
      want: { selectedFile: "c.ts", centerMode: "chat", reviewOpen: false, selectedDiffPath: null, rightPanelMode: "files", compactTab: "codex" },
    },
    {
      name: "a file on the phone fills the Git tab",
      start: frame(),
      actions: [{ type: "openFile", path: "c.ts", isPhone: true }],
      want: { selectedFile: "c.ts", centerMode: "file", compactTab: "git", rightPanelMode: "files" },
    },
    {
      name: "closing the phone's file goes back to the thread",
      start: frame({ selectedFile: "c.ts", centerMode: "file" }),
      actions: [{ type: "closeFile" }],
      want: { selectedFile: null, centerMode: "chat" },
    },
    {
      name: "a review opens at the first changed file and keeps a diff already chosen",
      start: frame({ selectedDiffPath: "z.ts", rightPanelMode: "files", centerMode: "file" }),
      actions: [{ type: "openReview", firstChangedFile: "a.ts" }],
      want: { reviewOpen: true, selectedDiffPath: "z.ts", rightPanelMode: "git", centerMode: "chat" },
    },
    { name: "no review opens without changes", start: frame(), actions: [{ type: "toggleReview", firstChangedFile: undefined }], want: { reviewOpen: false } },
    { name: "the review toggles closed", start: reviewing, actions: [{ type: "toggleReview", firstChangedFile: "a.ts" }], want: { reviewOpen: false } },
    {
      name: "the git sidebar on a collapsed desktop panel shows the changes under review",
      start: frame({ rightPanelMode: "terminal" }),
      actions: [{ type: "toggleGitSidebar", isPhone: false, rightPanelCollapsed: true, firstChangedFile: "a.ts" }],
      want: { rightPanelMode: "git", reviewOpen: true, selectedDiffPath: "a.ts" },
    },
    {
      name: "the git sidebar on an open desktop panel closes the review",
      start: reviewing,
      actions: [{ type: "toggleGitSidebar", isPhone: false, rightPanelCollapsed: false, firstChangedFile: "a.ts" }],
      want: { reviewOpen: false, rightPanelMode: "files" },
    },
    {
      name: "the git sidebar on the phone opens the Git tab, then closes the review",
      start: frame(),
      actions: [
        { type: "toggleGitSidebar", isPhone: true, rightPanelCollapsed: false, firstChangedFile: "a.ts" },
        { type: "toggleGitSidebar", isPhone: true, rightPanelCollapsed: false, firstChangedFile: "a.ts" },
      ],
      want: { compactTab: "git", rightPanelMode: "git", reviewOpen: false, selectedDiffPath: "a.ts" },
    },
    {
      name: "dialogs open and close one by one",
      start: frame(),
      actions: [
        { type: "openNewBranch", parent: worktree, name: "u/feat" },
        { type: "openRenameBranch", worktree },
        { type: "openRenameThread", workspaceId: "w2", threadId: "t1", name: "Fix" },
        { type: "closeDialog", dialog: "renameBranch" },
      ],
      want: { newBranch: { parent: worktree, name: "u/feat" }, renameBranch: null, renameThread: { workspaceId: "w2", threadId: "t1", name: "Fix" } },
    },
  ])("$name", ({ start, actions, want }) => {
    expect(run(start, ...actions)).toEqual({ ...start, ...want });
  });

  it.each<WorkbenchFrameAction>([{ type: "closeSettings" }, { type: "fitCompactTab", isPhone: true, hasWorkspace: false }, { type: "openReview", firstChangedFile: undefined }])(
    "$type without anything to change keeps the same record",
    (action) => {
      const start = frame({ compactTab: "projects" });
      expect(workbenchFrameReducer(start, action)).toBe(start);
    },
  );
});

describe("the home page, the cloud task, the review's style and the connected workspaces", () => {
  it.each<{ name: string; start: WorkbenchFrame; actions: WorkbenchFrameAction[]; want: Partial<WorkbenchFrame> }>([
    {
      name: "a home mode chosen closes the open cloud task, so the Cloud page opens on its list",
      start: frame({ homeMode: "cloud", cloudTaskId: "c1" }),
      actions: [{ type: "showHomeMode", mode: "cloud" }],
      want: { homeMode: "cloud", cloudTaskId: null },
    },
    {
      name: "a cloud task chosen from the sidebar opens the Cloud page at that task",
      start: frame({ homeMode: "repositories" }),
      actions: [
        { type: "showHomeMode", mode: "cloud" },
        { type: "selectCloudTask", taskId: "c2" },
      ],
      want: { homeMode: "cloud", cloudTaskId: "c2" },
    },
    {
      name: "a new task starts in the repository chosen last",
      start: frame(),
      actions: [
        { type: "selectHomeRepository", id: "r1" },
        { type: "selectHomeRepository", id: "r2" },
      ],
      want: { homeRepositoryId: "r2" },
    },
    { name: "the review is split or unified", start: frame(), actions: [{ type: "setDiffStyle", style: "split" }], want: { diffStyle: "split" } },
    { name: "the phone's Git tab shows the files", start: frame(), actions: [{ type: "showPhoneGitView", view: "files" }], want: { phoneGitView: "files" } },
    {
      name: "connected workspaces are counted once each",
      start: frame(),
      actions: [
        { type: "workspaceConnected", workspaceId: "w1" },
        { type: "workspaceConnected", workspaceId: "w2" },
        { type: "workspaceConnected", workspaceId: "w1" },
      ],
      want: { connectedWorkspaceIds: new Set(["w1", "w2"]) },
    },
  ])("$name", ({ start, actions, want }) => {
    expect(run(start, ...actions)).toEqual({ ...start, ...want });
  });

  it.each<WorkbenchFrameAction>([
    { type: "showHomeMode", mode: "new-task" },
    { type: "selectHomeRepository", id: "r1" },
    { type: "selectCloudTask", taskId: null },
    { type: "setDiffStyle", style: "unified" },
    { type: "showPhoneGitView", view: "changes" },
    { type: "workspaceConnected", workspaceId: "w1" },
  ])("$type to what the frame already shows keeps the same record, so nothing renders again", (action) => {
    const start = frame({ homeRepositoryId: "r1", connectedWorkspaceIds: new Set(["w1"]) });
    expect(workbenchFrameReducer(start, action)).toBe(start);
  });
});
