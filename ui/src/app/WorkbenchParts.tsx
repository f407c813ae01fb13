// The workbench frame's parts that join several features: the sidebar with the cloud rows, the active
// workspace's thread tabs, the centre (the thread with its docked pane, the Cloud page or the home page with
// its composer) and the right panel with the active workspace's panels.
import type { Dispatch, ReactNode, RefObject } from "react";
import { errorText } from "../bridge/errors";
import type { AppSettings, WorkspaceInfo } from "../bridge/types";
import type { DebugEntry } from "../services/debugLog";
import { UpgradeButton } from "../features/account";
import { renderPullRequest } from "./renderPullRequest";
import { CloudPage, CloudTaskRows, cloudTasksOfGroup, type CloudRuns } from "../features/cloud";
import { Composer } from "../features/composer";
import { HomePage } from "../features/home";
import { ScratchpadPanel } from "../features/scratchpad";
import { Sidebar, type WorkspaceList } from "../features/sidebar";
import { TerminalPanel, type useTerminals } from "../features/terminal";
import { PlanPanel, planHasContent, ThreadTabs, useThreadActions } from "../features/threads";
import { DockedThreadLayer } from "./DockedThreadLayer";
import { RightPanel } from "./RightPanel";
import { useProcessingIds, useThreadProcessing, type ActiveThreads } from "./useActiveThreads";
import type { LayoutState } from "./useLayoutState";
import type { useWorkbenchComposers } from "./useWorkbenchComposers";
import type { WorkbenchNavigation } from "./useWorkbenchNavigation";
import type { WorkspacePanels } from "./useWorkspacePanels";
import type { WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";
import type { useWorkspacePanelViews } from "./WorkspacePanelViews";

type Composers = ReturnType<typeof useWorkbenchComposers>;
type PanelViews = ReturnType<typeof useWorkspacePanelViews>;

export function WorkbenchSidebar({
  workspaces,
  frame,
  dispatch,
  navigation,
  cloud,
  panels,
  addDebugEntry,
  accountService,
}: {
  workspaces: WorkspaceList;
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  navigation: WorkbenchNavigation;
  cloud: CloudRuns;
  panels: WorkspacePanels;
  addDebugEntry: (entry: DebugEntry) => void;
  // The product site, or null/undefined in local mode (no plan button then).
  accountService: string | null | undefined;
}) {
  const { activeWorkspace, activeWorkspaceId } = workspaces;
  const homeMode = frame.homeMode;
  const group = (id: "active" | "done") => {
    const tasks = cloudTasksOfGroup(cloud.tasks, id);
    const onSelect = (taskId: string) => {
      navigation.sidebarCallbacks.onSelectHome("cloud");
      dispatch({ type: "selectCloudTask", taskId });
    };
    return { count: tasks.length, rows: <CloudTaskRows tasks={tasks} selectedId={frame.cloudTaskId} onSelect={onSelect} /> };
  };
  const cloudRows = { active: group("active"), done: group("done") };
  return (
    <Sidebar
      workspaces={workspaces.workspaces}
      activeWorkspaceId={activeWorkspaceId}
      homeMode={activeWorkspace ? null : homeMode}
      pullRequests={panels.pullRequests.worktrees}
      addDebugEntry={addDebugEntry}
      footerExtra={accountService ? <UpgradeButton site={accountService} /> : null}
      {...navigation.sidebarCallbacks}
      cloudRows={cloud.enabled && cloud.tasks.length > 0 ? cloudRows : undefined}
    />
  );
}

export function ActiveThreadTabs({ workspace, threads, navigation }: { workspace: WorkspaceInfo; threads: ActiveThreads; navigation: WorkbenchNavigation }) {
  const threadActions = useThreadActions();
  const processingIds = useProcessingIds(threads.threads);
  return (
    <ThreadTabs
      threads={threads.threads}
      activeThreadId={threads.activeThreadId}
      processingIds={processingIds}
      starting={threads.sessionStarting}
      onSelect={(threadId) => navigation.sidebarCallbacks.onSelectThread(workspace.id, threadId)}
      onNewThread={() => {
        void threadActions.startThreadForWorkspace(workspace.id).catch((error) =>
          threadActions.showWorkspaceChatError(workspace.id, `Failed to start a thread: ${errorText(error)}`),
        );
        navigation.focusComposerSoon();
      }}
    />
  );
}

export function WorkbenchCenter(props: {
  workspaces: WorkspaceList;
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  navigation: WorkbenchNavigation;
  layout: LayoutState;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composers: Composers;
  views: PanelViews;
  cloud: CloudRuns;
  settings: AppSettings;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
}): ReactNode {
  const { workspaces, frame, dispatch, navigation, layout, composerRef, composers, views, cloud, settings } = props;
  const { activeWorkspace } = workspaces;
  const homeMode = frame.homeMode;
  return activeWorkspace ? (
    <DockedThreadLayer
      workspace={activeWorkspace}
      composerRef={composerRef}
      composer={composers.threadComposer}
      docked={frame.centerMode === "chat" && frame.selectedFile ? views.fileViewer : frame.reviewOpen ? views.reviewPane : null}
      onResizeFileViewer={(event) => layout.startResize("fileViewer", event)}
    />
  ) : homeMode === "cloud" ? (
    <CloudPage
      cloud={cloud}
      workspaces={workspaces.workspaces}
      selectedTaskId={frame.cloudTaskId}
      onSelectTask={(taskId) => dispatch({ type: "selectCloudTask", taskId })}
      renderPullRequest={renderPullRequest}
    />
  ) : (
    <HomePage
      mode={homeMode}
      workspaces={workspaces.workspaces}
      homeRepositoryId={composers.homeRepository?.id ?? null}
      onSelectRepository={composers.setHomeRepositoryId}
      onAddRepository={() => void navigation.addRepository()}
      composer={<Composer ref={composerRef} {...composers.composer} draftKey="__home__" attachmentKey="draft-home" sendLabel="Send" onSend={composers.homeSend} />}
      settings={settings}
      saveSettings={props.saveSettings}
      updateWorkspaceSettings={workspaces.updateWorkspaceSettings}
      removeWorkspace={workspaces.removeWorkspace}
    />
  );
}

export function WorkspaceRightPanel(props: {
  workspace: WorkspaceInfo;
  frame: WorkbenchFrame;
  layout: LayoutState;
  settings: AppSettings;
  threads: ActiveThreads;
  navigation: WorkbenchNavigation;
  views: PanelViews;
  panels: WorkspacePanels;
  terminals: ReturnType<typeof useTerminals>;
}) {
  const { workspace, frame, layout, settings, threads, views } = props;
  const processing = useThreadProcessing(threads.activeThreadId);
  return (
    <RightPanel
      mode={frame.rightPanelMode}
      collapsed={layout.sizes.rightPanelCollapsed}
      scratchpadEnabled={settings.scratchpadEnabled}
      hasPlan={planHasContent(threads.plan)}
      plan={<PlanPanel plan={threads.plan} isProcessing={processing} />}
      onResizePlanPanel={(event) => layout.startResize("planPanel", event)}
      onSelectMode={props.navigation.showRightPanel}
    >
      {frame.rightPanelMode === "git" && views.gitPanel}
      {frame.rightPanelMode === "files" && views.filesPanel}
      {frame.rightPanelMode === "scratchpad" && settings.scratchpadEnabled && <ScratchpadPanel {...props.panels.scratchpad} />}
      {frame.rightPanelMode === "terminal" && <TerminalPanel workspaceId={workspace.id} terminals={props.terminals} />}
      {frame.rightPanelMode === "checklist" && views.checklistPanel}
    </RightPanel>
  );
}
