// The workbench: the thread layer's provider around the frame. The frame is the desktop layout
// (sidebar, main section, right panel, each with its resize handle) or the phone layout (one panel at
// a time with a tab bar), with the settings page over both and the docked file viewer. What is shown
// is the frame's state (workbenchFrame.ts); what the controls do is useWorkbenchNavigation.ts.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type CSSProperties } from "react";
import type { AppSettings } from "../bridge/types";
import { useComposerSetup } from "../features/composer/useComposerSetup";
import { useComposerChoice, type ComposerChoice } from "../features/composer/useModelSelection";
import { FilesPanel } from "../features/files/FilesPanel";
import { useFileContent } from "../features/files/useFileContent";
import { HomePage } from "../features/home/HomePage";
import { SettingsView } from "../features/settings/SettingsView";
import { Sidebar, type HomeMode } from "../features/sidebar/Sidebar";
import type { WorkspaceList } from "../features/sidebar/useWorkspaceList";
import { PlanPanel, planHasContent } from "../features/threads/PlanPanel";
import { statusOf, type ThreadSummary } from "../features/threads/threadReducer";
import { ThreadsProvider, useActiveThreadId, useThreadActions, useThreadState } from "../features/threads/ThreadsProvider";
import { ThreadTabs } from "../features/threads/ThreadTabs";
import { errorText } from "../bridge/errors";
import { useCustomPrompts } from "../features/threads/useCustomPrompts";
import type { DebugLog } from "../services/debugLog";
import { createTestSoundPlayer } from "../services/sounds";
import { UpdateToast, useUpdater } from "../services/updater";
import { DockedThreadLayer } from "./DockedThreadLayer";
import type { SessionTab } from "./keyboard/sessionTabs";
import { frameClassNames, frameStyleVariables } from "./layout";
import { PhoneLayout } from "./PhoneLayout";
import { ResizeHandle } from "./ResizeHandle";
import { RightPanel } from "./RightPanel";
import { TopBar } from "./TopBar";
import { useLayoutState } from "./useLayoutState";
import { useWorkbenchCommands } from "./useWorkbenchCommands";
import { useWorkbenchNavigation } from "./useWorkbenchNavigation";
import { WorkbenchDialogs } from "./WorkbenchDialogs";
import { initialWorkbenchFrame, workbenchFrameReducer } from "./workbenchFrame";

export interface WorkbenchProps {
  settings: AppSettings;
  settingsLoaded: boolean;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  workspaces: WorkspaceList;
  homeRepositoryId: string | null;
  setHomeRepositoryId: (id: string | null) => void;
  homeMode: HomeMode;
  setHomeMode: (mode: HomeMode) => void;
  log: DebugLog;
}

// The git panel fills these in; until then nothing is changed and no session tabs exist.
const NO_CHANGED_FILES: string[] = [];
const NO_THREADS: ThreadSummary[] = [];

// The session tabs of the keyboard commands: the workspace's threads in list order, the active one first
// when the list lacks it.
function threadSessionTabs(threads: ThreadSummary[], activeThreadId: string | null): SessionTab[] {
  const tabs: SessionTab[] = threads.map((thread) => ({ kind: "thread", id: thread.id }));
  if (activeThreadId && !threads.some((thread) => thread.id === activeThreadId)) tabs.unshift({ kind: "thread", id: activeThreadId });
  return tabs;
}

export function Workbench(props: WorkbenchProps) {
  const { workspaces, log } = props;
  const { activeWorkspace, refreshWorkspaces } = workspaces;
  const choice = useComposerChoice();
  const [connectedIds, setConnectedIds] = useState<ReadonlySet<string>>(new Set());
  const customPrompts = useCustomPrompts(activeWorkspace, log.addDebugEntry, connectedIds);
  const onWorkspaceConnected = useCallback(
    (id: string) => {
      setConnectedIds((current) => (current.has(id) ? current : new Set([...current, id])));
      void refreshWorkspaces().catch(() => undefined);
    },
    [refreshWorkspaces],
  );
  return (
    <ThreadsProvider
      activeWorkspace={activeWorkspace}
      workspaces={workspaces.workspaces}
      model={choice.selectedModelId}
      accessMode={choice.accessMode}
      planModeByThread={choice.planModeByThread}
      customPrompts={customPrompts}
      onWorkspaceConnected={onWorkspaceConnected}
      onDebug={log.addDebugEntry}
    >
      <WorkbenchFrameView {...props} choice={choice} connectedIds={connectedIds} />
    </ThreadsProvider>
  );
}

// What an empty panel says until it has content of its own.
function PanelNotice({ text }: { text: string }) {
  return <p className="px-3 py-4 text-xs leading-relaxed text-zinc-500">{text}</p>;
}

function WorkbenchFrameView(props: WorkbenchProps & { choice: ComposerChoice; connectedIds: ReadonlySet<string> }) {
  const { settings, workspaces, homeRepositoryId, homeMode, log } = props;
  const { activeWorkspace, activeWorkspaceId } = workspaces;
  const layout = useLayoutState(settings.uiScale);
  const { sizes } = layout;
  const [frame, dispatch] = useReducer(workbenchFrameReducer, initialWorkbenchFrame);
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const updater = useUpdater(log.addDebugEntry);
  const playTestSound = useMemo(() => createTestSoundPlayer(log.addDebugEntry), [log.addDebugEntry]);
  const navigation = useWorkbenchNavigation({
    frame,
    dispatch,
    layout,
    workspaces,
    setHomeRepositoryId: props.setHomeRepositoryId,
    setHomeMode: props.setHomeMode,
    composerRef,
  });
  const { isPhone } = navigation;
  const threadActions = useThreadActions();
  const activeThreadId = useActiveThreadId(activeWorkspaceId);
  const activeThreads = useThreadState((state) => (activeWorkspaceId ? state.threadsByWorkspace[activeWorkspaceId] : undefined)) ?? NO_THREADS;
  const processingKey = useThreadState((state) =>
    activeThreads.filter((thread) => statusOf(state, thread.id).isProcessing).map((thread) => thread.id).join(" "),
  );
  const processingIds = useMemo(() => new Set(processingKey ? processingKey.split(" ") : []), [processingKey]);
  const sessionStarting = useThreadState((state) => (activeWorkspaceId ? Boolean(state.sessionStartingByWorkspace[activeWorkspaceId]) : false));
  const sessionTabs = useMemo(() => threadSessionTabs(activeThreads, activeThreadId), [activeThreads, activeThreadId]);
  const activeThreadName = activeThreads.find((thread) => thread.id === activeThreadId)?.name ?? null;
  useWorkbenchCommands({
    frame,
    dispatch,
    layout,
    navigation,
    workspaces,
    composerRef,
    updater,
    addDebugEntry: log.addDebugEntry,
    changedFiles: NO_CHANGED_FILES,
    sessionTabs,
    currentSessionTab: activeThreadId ? { kind: "thread", id: activeThreadId } : null,
  });

  // Another workspace closes the open file and the review.
  useEffect(() => {
    dispatch({ type: "workspaceChanged" });
  }, [activeWorkspaceId]);
  useEffect(() => {
    dispatch({ type: "fitCompactTab", isPhone, hasWorkspace: activeWorkspaceId !== null });
  }, [isPhone, activeWorkspaceId]);

  const fileContent = useFileContent(activeWorkspaceId, frame.selectedFile);
  const composer = useComposerSetup({
    settings,
    settingsLoaded: props.settingsLoaded,
    saveSettings: props.saveSettings,
    activeWorkspace,
    homeRepository: workspaces.workspaces.find((workspace) => workspace.id === homeRepositoryId) ?? null,
    connectedIds: props.connectedIds,
    choice: props.choice,
    planKey: (activeWorkspace ? activeThreadId : null) ?? "__home__",
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
    addDebugEntry: log.addDebugEntry,
  });
  const activePlan = useThreadState((state) => (activeThreadId ? (state.planByThread[activeThreadId] ?? null) : null));
  const activeProcessing = useThreadState((state) => (activeThreadId ? statusOf(state, activeThreadId).isProcessing : false));

  const geometry = { layout: layout.layout, sizes, uiScale: settings.uiScale, settingsOpen: frame.settingsPage !== null };
  const rootProps = { className: frameClassNames(geometry), style: frameStyleVariables(geometry) as CSSProperties };
  const settingsView = frame.settingsPage && (
    <SettingsView
      onClose={navigation.closeSettings}
      appSettings={settings}
      onUpdateAppSettings={props.saveSettings}
      onTestNotificationSound={playTestSound}
      initialSection={frame.settingsPage.section}
      selectionId={frame.settingsPage.id}
    />
  );
  const sidebar = (
    <Sidebar
      workspaces={workspaces.workspaces}
      activeWorkspaceId={activeWorkspaceId}
      homeMode={activeWorkspace ? null : homeMode}
      {...navigation.sidebarCallbacks}
    />
  );
  const dialogs = (
    <WorkbenchDialogs frame={frame} dispatch={dispatch} workspaces={workspaces} isPhone={isPhone} focusComposerSoon={navigation.focusComposerSoon} />
  );

  if (isPhone) {
    return (
      <div {...rootProps} data-testid="workbench">
        <PhoneLayout
          settingsView={settingsView}
          updateToast={<UpdateToast updater={updater} />}
          tab={frame.compactTab}
          onTab={(tab) => dispatch({ type: "selectCompactTab", tab, hasWorkspace: activeWorkspace !== null })}
          sidebar={sidebar}
          log={log}
          activeWorkspace={activeWorkspace}
          composerRef={composerRef}
          composer={composer}
          selectedFile={frame.centerMode === "file" ? frame.selectedFile : null}
          fileContent={fileContent}
          onCloseFile={navigation.closeFile}
          onOpenFile={navigation.openFile}
        />
        {dialogs}
      </div>
    );
  }

  return (
    <div {...rootProps} data-testid="workbench">
      {settingsView ? (
        <section aria-label="Settings page" className="flex min-h-0 min-w-0 flex-1 flex-col">
          <UpdateToast updater={updater} />
          {settingsView}
        </section>
      ) : (
        <>
          {!sizes.sidebarCollapsed && (
            <>
              <div className="h-full w-[var(--sidebar-width)] shrink-0 border-r border-zinc-800">{sidebar}</div>
              <ResizeHandle label="Resize sidebar" orientation="vertical" onPointerDown={(event) => layout.startResize("sidebar", event)} />
            </>
          )}
          <main className="flex min-h-0 min-w-0 flex-1 flex-col">
            <UpdateToast updater={updater} />
            <TopBar
              title={activeWorkspace ? activeThreadName : homeMode === "repositories" ? "Repositories" : "New task"}
              onShowSidebar={sizes.sidebarCollapsed ? () => layout.setSidebarCollapsed(false) : undefined}
              onHideRightPanel={activeWorkspace && !sizes.rightPanelCollapsed ? () => layout.setRightPanelCollapsed(true) : undefined}
            />
            {activeWorkspace && (
              <ThreadTabs
                threads={activeThreads}
                activeThreadId={activeThreadId}
                processingIds={processingIds}
                starting={sessionStarting}
                onSelect={(threadId) => navigation.sidebarCallbacks.onSelectThread(activeWorkspace.id, threadId)}
                onNewThread={() => {
                  void threadActions.startThreadForWorkspace(activeWorkspace.id).catch((error) =>
                    threadActions.showWorkspaceChatError(activeWorkspace.id, `Failed to start a thread: ${errorText(error)}`),
                  );
                  navigation.focusComposerSoon();
                }}
              />
            )}
            {activeWorkspace ? (
              <DockedThreadLayer
                workspace={activeWorkspace}
                composerRef={composerRef}
                composer={composer}
                file={frame.centerMode === "chat" ? frame.selectedFile : null}
                fileContent={fileContent}
                onCloseFile={navigation.closeFile}
                onResizeFileViewer={(event) => layout.startResize("fileViewer", event)}
              />
            ) : (
              <HomePage
                ref={composerRef}
                mode={homeMode}
                workspaces={workspaces.workspaces}
                homeRepositoryId={homeRepositoryId}
                onAddRepository={() => void navigation.addRepository()}
                composer={composer}
              />
            )}
          </main>
          {activeWorkspace && (
            <>
              {!sizes.rightPanelCollapsed && (
                <ResizeHandle label="Resize right panel" orientation="vertical" onPointerDown={(event) => layout.startResize("rightPanel", event)} />
              )}
              <RightPanel
                mode={frame.rightPanelMode}
                collapsed={sizes.rightPanelCollapsed}
                scratchpadEnabled={settings.scratchpadEnabled}
                hasPlan={planHasContent(activePlan)}
                plan={<PlanPanel plan={activePlan} isProcessing={activeProcessing} />}
                onResizePlanPanel={(event) => layout.startResize("planPanel", event)}
                onSelectMode={navigation.showRightPanel}
              >
                {frame.rightPanelMode === "files" && <FilesPanel workspaceId={activeWorkspace.id} onOpenFile={navigation.openFile} />}
                {frame.rightPanelMode === "terminal" && (
                  <PanelNotice text="Terminals for this worktree will appear here: shells that open in its folder." />
                )}
                {frame.rightPanelMode === "checklist" && (
                  <PanelNotice text="This task's checklist will appear here: the steps of the work, ticked off as they are done." />
                )}
              </RightPanel>
            </>
          )}
        </>
      )}
      {dialogs}
    </div>
  );
}
