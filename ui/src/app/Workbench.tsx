// The workbench: the thread layer's provider around the frame. The frame is the desktop layout
// (DesktopLayout.tsx: sidebar, main section, right panel, each with its resize handle) or the phone layout
// (one panel at a time with a tab bar), with the settings page over both and the docked file viewer. What
// is shown is the frame's record (workbenchFrame.ts); what the controls do is useWorkbenchNavigation.ts;
// the active workspace's panels are useWorkspacePanels.ts with WorkspacePanelViews.tsx, the composers
// useWorkbenchComposers.tsx.
import { useCallback, useEffect, useMemo, useReducer, useRef, type CSSProperties, type Dispatch } from "react";
import type { AppSettings } from "../bridge/types";
import { canAskAccountTexts, hasAccountSession } from "../features/account";
import { useCloudRuns } from "../features/cloud";
import { useComposerChoice, type ComposerChoice } from "../features/composer";
import { SettingsView } from "../features/settings";
import type { WorkspaceList } from "../features/sidebar";
import { ThreadsProvider, useCustomPrompts } from "../features/threads";
import type { DebugLog } from "../services/debugLog";
import { createTestSoundPlayer } from "../services/sounds";
import { useUpdater } from "../services/updater";
import { DesktopLayout } from "./DesktopLayout";
import { frameClassNames, frameStyleVariables } from "./layout";
import { PhoneLayout } from "./PhoneLayout";
import { UpdateToast } from "./UpdateToast";
import { useActiveThreads, useSessionTabs } from "./useActiveThreads";
import { useLayoutState } from "./useLayoutState";
import { useTurnSounds } from "./useTurnSounds";
import { useWorkbenchCommands } from "./useWorkbenchCommands";
import { useWorkbenchComposers } from "./useWorkbenchComposers";
import { OpenAgentSettings, OpenFileInPage } from "./openFileInPage";
import { useWorkbenchNavigation } from "./useWorkbenchNavigation";
import { WorkbenchDialogs } from "./WorkbenchDialogs";
import { ActiveThreadTabs, WorkbenchCenter, WorkbenchSidebar, WorkspaceRightPanel } from "./WorkbenchParts";
import { initialWorkbenchFrame, workbenchFrameReducer, type WorkbenchFrame, type WorkbenchFrameAction } from "./workbenchFrame";
import { useWorkspacePanels } from "./useWorkspacePanels";
import { useWorkspacePanelViews } from "./WorkspacePanelViews";

export interface WorkbenchProps {
  settings: AppSettings;
  settingsLoaded: boolean;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  workspaces: WorkspaceList;
  // The home page's repository at first (the one onboarding added, if any).
  initialHomeRepositoryId: string | null;
  // The account service's address: null in local mode, undefined while the backend is asked.
  accountService: string | null | undefined;
  log: DebugLog;
}

const frameWithHome = (homeRepositoryId: string | null): WorkbenchFrame => ({ ...initialWorkbenchFrame, homeRepositoryId });

export function Workbench(props: WorkbenchProps) {
  const { workspaces, log } = props;
  const { activeWorkspace, refreshWorkspaces } = workspaces;
  const choice = useComposerChoice();
  const [frame, dispatch] = useReducer(workbenchFrameReducer, props.initialHomeRepositoryId, frameWithHome);
  const customPrompts = useCustomPrompts(activeWorkspace, log.addDebugEntry, frame.connectedWorkspaceIds);
  const onWorkspaceConnected = useCallback(
    (id: string) => {
      dispatch({ type: "workspaceConnected", workspaceId: id });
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
      <WorkbenchFrameView {...props} choice={choice} frame={frame} dispatch={dispatch} />
    </ThreadsProvider>
  );
}

function WorkbenchFrameView(props: WorkbenchProps & { choice: ComposerChoice; frame: WorkbenchFrame; dispatch: Dispatch<WorkbenchFrameAction> }) {
  const { settings, workspaces, log, frame, dispatch } = props;
  const { homeMode } = frame;
  const { activeWorkspace, activeWorkspaceId } = workspaces;
  const layout = useLayoutState(settings.uiScale);
  const { sizes } = layout;
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const updater = useUpdater(log.addDebugEntry);
  const playTestSound = useMemo(() => createTestSoundPlayer(log.addDebugEntry), [log.addDebugEntry]);
  useTurnSounds(settings.notificationSoundsEnabled, log.addDebugEntry);
  const cloud = useCloudRuns(settings.cloudEnabled, hasAccountSession(), (label, error) => console.error(label, error));
  // A task stays selected until the user leaves the Cloud page or switches the setting off.
  useEffect(() => {
    if (!cloud.enabled || activeWorkspace || homeMode !== "cloud") dispatch({ type: "selectCloudTask", taskId: null });
  }, [cloud.enabled, activeWorkspace, homeMode, dispatch]);
  const navigation = useWorkbenchNavigation({ frame, dispatch, layout, workspaces, composerRef });
  const { isPhone } = navigation;
  const threads = useActiveThreads(activeWorkspaceId);
  const { activeThreadId } = threads;
  const sessions = useSessionTabs(workspaces, threads, frame.rightPanelMode === "terminal" && !sizes.rightPanelCollapsed && !isPhone, log.addDebugEntry);
  // Another workspace closes the open file and the review.
  useEffect(() => {
    dispatch({ type: "workspaceChanged" });
  }, [activeWorkspaceId, dispatch]);
  useEffect(() => {
    dispatch({ type: "fitCompactTab", isPhone, hasWorkspace: activeWorkspaceId !== null });
  }, [isPhone, activeWorkspaceId, dispatch]);

  const addDebugEntry = log.addDebugEntry;
  const panels = useWorkspacePanels({
    frame,
    dispatch,
    workspaces,
    settings,
    isPhone,
    activeThreadId,
    cloudServices: typeof props.accountService === "string" && settings.cloudEnabled,
    accountTexts: canAskAccountTexts(props.accountService),
    addDebugEntry,
  });
  useWorkbenchCommands({
    frame,
    dispatch,
    layout,
    navigation,
    workspaces,
    composerRef,
    updater,
    addDebugEntry,
    changedFiles: panels.git.changedFiles,
    ...sessions.commands,
  });
  const composers = useWorkbenchComposers({ ...props, activeThreadId, panels, navigation, addDebugEntry, cloud });
  const views = useWorkspacePanelViews(frame, dispatch, activeWorkspace, panels, navigation);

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
  const sidebar = <WorkbenchSidebar workspaces={workspaces} frame={frame} dispatch={dispatch} navigation={navigation} cloud={cloud} panels={panels} addDebugEntry={addDebugEntry} accountService={props.accountService} />;
  const dialogs = (
    <>
      <WorkbenchDialogs frame={frame} dispatch={dispatch} workspaces={workspaces} isPhone={isPhone} focusComposerSoon={navigation.focusComposerSoon} />
      {panels.prFlow.dialog}
    </>
  );

  const { openSettings } = navigation;
  const openAgentSettings = useCallback(() => openSettings("localAgents"), [openSettings]);

  if (isPhone) {
    return (
      <div {...rootProps} data-testid="workbench">
        <OpenFileInPage.Provider value={navigation.openFile}>
          <OpenAgentSettings.Provider value={openAgentSettings}>
            <PhoneLayout
              settingsView={settingsView}
              updateToast={<UpdateToast updater={updater} />}
              tab={frame.compactTab}
              onTab={(tab) => dispatch({ type: "selectCompactTab", tab, hasWorkspace: activeWorkspace !== null })}
              gitView={frame.phoneGitView}
              onGitView={(view) => dispatch({ type: "showPhoneGitView", view })}
              sidebar={sidebar}
              log={log}
              activeWorkspace={activeWorkspace}
              title={activeWorkspace ? threads.name : null}
              composerRef={composerRef}
              composer={composers.threadComposer}
              fileViewer={frame.centerMode === "file" && frame.selectedFile ? views.fileViewer : null}
              onCloseFile={navigation.closeFile}
              review={frame.reviewOpen ? views.reviewPane : null}
              gitPanel={views.gitPanel}
              filesPanel={views.filesPanel}
            />
          </OpenAgentSettings.Provider>
        </OpenFileInPage.Provider>
        {dialogs}
      </div>
    );
  }

  return (
    <div {...rootProps} data-testid="workbench">
      <OpenFileInPage.Provider value={navigation.openFile}>
        <OpenAgentSettings.Provider value={openAgentSettings}>
          <DesktopLayout
            layout={layout}
            updater={updater}
            settingsView={settingsView}
            sidebar={sidebar}
            title={activeWorkspace ? threads.name : homeMode === "repositories" ? "Repositories" : homeMode === "cloud" ? "Cloud" : "New task"}
            hasWorkspace={activeWorkspace !== null}
            threadTabs={activeWorkspace && <ActiveThreadTabs workspace={activeWorkspace} threads={threads} navigation={navigation} />}
            center={
              <WorkbenchCenter
                workspaces={workspaces}
                frame={frame}
                dispatch={dispatch}
                navigation={navigation}
                layout={layout}
                composerRef={composerRef}
                composers={composers}
                views={views}
                cloud={cloud}
                settings={settings}
                saveSettings={props.saveSettings}
              />
            }
            rightPanel={
              activeWorkspace && (
                <WorkspaceRightPanel
                  workspace={activeWorkspace}
                  frame={frame}
                  layout={layout}
                  settings={settings}
                  threads={threads}
                  navigation={navigation}
                  views={views}
                  panels={panels}
                  terminals={sessions.terminals}
                />
              )
            }
          />
        </OpenAgentSettings.Provider>
      </OpenFileInPage.Provider>
      {dialogs}
    </div>
  );
}
