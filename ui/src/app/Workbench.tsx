// The workbench: the thread layer's provider around the frame. The frame is the desktop layout
// (sidebar, main section, right panel, each with its resize handle) or the phone layout (one panel at
// a time with a tab bar), with the settings page over both and the docked file viewer. What is shown
// is the frame's state (workbenchFrame.ts); what the controls do is useWorkbenchNavigation.ts.
import { useCallback, useEffect, useMemo, useReducer, useRef, type CSSProperties, type Dispatch } from "react";
import type { AppSettings } from "../bridge/types";
import { useComposerSetup, useComposerChoice, type ComposerChoice, Composer, type ReviewSlot } from "../features/composer";
import { CommentChips, type DiffStyle, isReviewCommentMessage, messageWithComments, ReviewPane, useLineComments } from "../features/diff";
import { PullRequestActions, usePullRequestFlow, usePullRequests } from "../features/pullRequests";
import { ChecklistPanel, useTaskSupervisor } from "../features/tasks";
import { useDictation } from "../features/dictation";
import { FilesPanel, FileViewer, useFileContent, useWorkspaceFiles } from "../features/files";
import { GitPanel, useGitWorkspace } from "../features/git";
import { ScratchpadPanel, useScratchpad } from "../features/scratchpad";
import { TerminalPanel, useTerminals } from "../features/terminal";
import { HomePage, useHomeSend } from "../features/home";
import { SettingsView } from "../features/settings";
import { Sidebar, type WorkspaceList } from "../features/sidebar";
import { mainWorkspaces } from "../lib/workspaceList";
import {
  PlanPanel,
  planHasContent,
  statusOf,
  ThreadsProvider,
  ThreadTabs,
  useActiveThreadId,
  useCustomPrompts,
  useThreadActions,
  useThreadEvent,
  useThreadState,
  type ThreadSummary,
} from "../features/threads";
import { errorText } from "../bridge/errors";
import type { DebugLog } from "../services/debugLog";
import { createTestSoundPlayer } from "../services/sounds";
import { useUpdater } from "../services/updater";
import { UpdateToast } from "./UpdateToast";
import { useTurnSounds } from "./useTurnSounds";
import { CloudPage, CloudTaskRows, useCloudRuns } from "../features/cloud";
import { hasAccountSession } from "../features/account";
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
import { initialWorkbenchFrame, workbenchFrameReducer, type WorkbenchFrame, type WorkbenchFrameAction } from "./workbenchFrame";

export interface WorkbenchProps {
  settings: AppSettings;
  settingsLoaded: boolean;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  workspaces: WorkspaceList;
  // The home page's repository at first (the one onboarding added, if any).
  initialHomeRepositoryId: string | null;
  log: DebugLog;
}

// Until a workspace has threads there are none.
const NO_THREADS: ThreadSummary[] = [];

// The session tabs of the keyboard commands: the workspace's threads in list order, the active one first
// when the list lacks it.
function threadSessionTabs(threads: ThreadSummary[], activeThreadId: string | null): SessionTab[] {
  const tabs: SessionTab[] = threads.map((thread) => ({ kind: "thread", id: thread.id }));
  if (activeThreadId && !threads.some((thread) => thread.id === activeThreadId)) tabs.unshift({ kind: "thread", id: activeThreadId });
  return tabs;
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
  const { homeRepositoryId, homeMode } = frame;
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
  const threadActions = useThreadActions();
  const activeThreadId = useActiveThreadId(activeWorkspaceId);
  const activeThreads = useThreadState((state) => (activeWorkspaceId ? state.threadsByWorkspace[activeWorkspaceId] : undefined)) ?? NO_THREADS;
  const processingKey = useThreadState((state) =>
    activeThreads.filter((thread) => statusOf(state, thread.id).isProcessing).map((thread) => thread.id).join(" "),
  );
  const processingIds = useMemo(() => new Set(processingKey ? processingKey.split(" ") : []), [processingKey]);
  const sessionStarting = useThreadState((state) => (activeWorkspaceId ? Boolean(state.sessionStartingByWorkspace[activeWorkspaceId]) : false));
  const terminals = useTerminals(
    useMemo(() => workspaces.workspaces.map((workspace) => workspace.id), [workspaces.workspaces]),
    log.addDebugEntry,
  );
  const activeTerminals = terminals.of(activeWorkspaceId);
  const terminalVisible = activeWorkspace !== null && frame.rightPanelMode === "terminal" && !sizes.rightPanelCollapsed && !isPhone;
  const sessionTabs = useMemo(
    () => [...threadSessionTabs(activeThreads, activeThreadId), ...activeTerminals.tabs.map((tab): SessionTab => ({ kind: "terminal", id: tab.id }))],
    [activeThreads, activeThreadId, activeTerminals.tabs],
  );
  const activeThreadName = activeThreads.find((thread) => thread.id === activeThreadId)?.name ?? null;

  // Another workspace closes the open file and the review.
  useEffect(() => {
    dispatch({ type: "workspaceChanged" });
  }, [activeWorkspaceId, dispatch]);
  useEffect(() => {
    dispatch({ type: "fitCompactTab", isPhone, hasWorkspace: activeWorkspaceId !== null });
  }, [isPhone, activeWorkspaceId, dispatch]);

  const activePlan = useThreadState((state) => (activeThreadId ? (state.planByThread[activeThreadId] ?? null) : null));
  const activeProcessing = useThreadState((state) => (activeThreadId ? statusOf(state, activeThreadId).isProcessing : false));

  const comments = useLineComments(activeThreadId);
  const workspaceFiles = useWorkspaceFiles(activeWorkspaceId, log.addDebugEntry);
  const git = useGitWorkspace({
    workspace: activeWorkspace,
    diffVisible: activeWorkspace !== null && (isPhone ? frame.compactTab === "git" : frame.reviewOpen),
    reviewOpen: frame.reviewOpen,
    draftOpen: comments.state.draft !== null,
    activeProcessing,
    fileOpen: frame.selectedFile !== null,
    addDebugEntry: log.addDebugEntry,
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
  });
  // The git panel follows the agent's activity and changed files.
  useThreadEvent("agentFilesChanged", git.onAgentFilesChanged);
  useThreadEvent("messageActivity", git.onMessageActivity);
  const pullRequests = usePullRequests(activeWorkspace, workspaces.workspaces);
  const supervisor = useTaskSupervisor({
    workspaces: workspaces.workspaces,
    workspacesLoaded: workspaces.hasLoaded,
    activeWorkspace,
    threads: threadActions,
    selectWorkspace: workspaces.setActiveWorkspaceId,
    addDebugEntry: log.addDebugEntry,
    insideProgram: true,
  });
  const { refreshStatus, refreshLog } = git;
  const prFlow = usePullRequestFlow({
    activeWorkspace,
    threads: threadActions,
    pullRequests,
    refreshGit: () => {
      void refreshStatus();
      void refreshLog();
    },
    bumpCommentWatch: supervisor.bumpCommentWatch,
  });
  useWorkbenchCommands({
    frame,
    dispatch,
    layout,
    navigation,
    workspaces,
    composerRef,
    updater,
    addDebugEntry: log.addDebugEntry,
    changedFiles: git.changedFiles,
    sessionTabs,
    currentSessionTab:
      terminalVisible && activeTerminals.activeId ? { kind: "terminal", id: activeTerminals.activeId } : activeThreadId ? { kind: "thread", id: activeThreadId } : null,
    terminalVisible,
    addTerminal: () => activeWorkspaceId && terminals.addTab(activeWorkspaceId),
    selectTerminal: (id) => activeWorkspaceId && terminals.selectTab(activeWorkspaceId, id),
  });
  // The review closes by itself once the diffs are read and nothing is left to review.
  useEffect(() => {
    if (frame.reviewOpen && activeThreadId && !git.diffsLoading && !git.diffsError && git.entries.length === 0) dispatch({ type: "closeReview", isPhone });
  }, [frame.reviewOpen, activeThreadId, git.diffsLoading, git.diffsError, git.entries.length, isPhone, dispatch]);
  const setDiffStyle = useCallback((style: DiffStyle) => dispatch({ type: "setDiffStyle", style }), [dispatch]);
  const fileContent = useFileContent(activeWorkspaceId, frame.selectedFile, git.fileViewVersion);
  const scratchpad = useScratchpad(activeWorkspace, git.status.branchName, settings.scratchpadEnabled);
  const dictation = useDictation(settings);
  const composerSetup = useComposerSetup({
    settings,
    settingsLoaded: props.settingsLoaded,
    saveSettings: props.saveSettings,
    activeWorkspace,
    homeRepository: workspaces.workspaces.find((workspace) => workspace.id === homeRepositoryId) ?? null,
    connectedIds: frame.connectedWorkspaceIds,
    choice: props.choice,
    planKey: (activeWorkspace ? activeThreadId : null) ?? "__home__",
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
    addDebugEntry: log.addDebugEntry,
    files: workspaceFiles.files,
  });
  const composer = useMemo(() => ({ ...composerSetup, dictation }), [composerSetup, dictation]);
  // The home repository follows the list: the first one when it is not listed, none when the list is empty.
  const repositories = mainWorkspaces(workspaces.workspaces);
  const homeRepository = repositories.find((repository) => repository.id === homeRepositoryId) ?? null;
  const firstRepositoryId = repositories[0]?.id ?? null;
  const setHomeRepositoryId = useCallback((id: string | null) => dispatch({ type: "selectHomeRepository", id }), [dispatch]);
  useEffect(() => {
    if (!homeRepository && homeRepositoryId !== firstRepositoryId && workspaces.hasLoaded) setHomeRepositoryId(firstRepositoryId);
  }, [homeRepository, homeRepositoryId, firstRepositoryId, workspaces.hasLoaded, setHomeRepositoryId]);
  const homeSend = useHomeSend({
    repository: homeRepository,
    workspaces: workspaces.workspaces,
    threads: threadActions,
    family: composer.selection?.family ?? "codex",
    model: props.choice.selectedModelId,
    planMode: props.choice.planModeByThread["__home__"] === true,
    handoff: true,
    addRepository: navigation.addRepository,
    selectWorkspace: navigation.selectWorkspace,
    showAgentTab: () => isPhone && dispatch({ type: "selectCompactTab", tab: "codex", hasWorkspace: true }),
    focusComposer: navigation.focusComposerSoon,
    addWorktree: workspaces.addWorktreeAgent,
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
    setPlanMode: props.choice.setPlanMode,
    addDebugEntry: log.addDebugEntry,
  });

  // The thread's composer carries the line comments of the review.
  const { inComposer, dispatch: dispatchComments } = comments;
  const review = useMemo<ReviewSlot>(
    () => ({
      count: inComposer.length,
      chips: <CommentChips comments={inComposer} dispatch={dispatchComments} />,
      wrap: (text) => messageWithComments(inComposer, text),
      onSent: (typed) => {
        if (inComposer.length > 0 || isReviewCommentMessage(typed)) dispatchComments({ type: "clear" });
      },
    }),
    [inComposer, dispatchComments],
  );
  const threadComposer = { ...composer, review };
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
      dispatchComments={dispatchComments}
      onClose={closeReview}
    />
  );
  const pullRequestActions = activeWorkspace && (
    <PullRequestActions
      workspaceId={activeWorkspace.id}
      workspaceName={activeWorkspace.name}
      record={pullRequests.record}
      merging={pullRequests.merging}
      raising={prFlow.raising.has(activeWorkspace.id)}
      disabled={git.actions.isPushing}
      onCreate={prFlow.openRaise}
      onMerge={(method) => void pullRequests.merge(method)}
    />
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
      pullRequests={pullRequests.worktrees}
      {...navigation.sidebarCallbacks}
      cloudRows={
        cloud.enabled &&
        cloud.tasks.length > 0 && (
          <CloudTaskRows
            tasks={cloud.tasks}
            selectedId={frame.cloudTaskId}
            onSelect={(taskId) => {
              navigation.sidebarCallbacks.onSelectHome("cloud");
              dispatch({ type: "selectCloudTask", taskId });
            }}
          />
        )
      }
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
          gitView={frame.phoneGitView}
          onGitView={(view) => dispatch({ type: "showPhoneGitView", view })}
          sidebar={sidebar}
          log={log}
          activeWorkspace={activeWorkspace}
          composerRef={composerRef}
          composer={threadComposer}
          fileViewer={frame.centerMode === "file" && frame.selectedFile ? fileViewer : null}
          onCloseFile={navigation.closeFile}
          review={frame.reviewOpen ? reviewPane : null}
          gitPanel={gitPanel}
          filesPanel={filesPanel}
        />
        {dialogs}
        {prFlow.dialog}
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
              title={activeWorkspace ? activeThreadName : homeMode === "repositories" ? "Repositories" : homeMode === "cloud" ? "Cloud" : "New task"}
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
                composer={threadComposer}
                docked={frame.centerMode === "chat" && frame.selectedFile ? fileViewer : frame.reviewOpen ? reviewPane : null}
                onResizeFileViewer={(event) => layout.startResize("fileViewer", event)}
              />
            ) : homeMode === "cloud" ? (
              <CloudPage
                cloud={cloud}
                workspaces={workspaces.workspaces}
                selectedTaskId={frame.cloudTaskId}
                onSelectTask={(taskId) => dispatch({ type: "selectCloudTask", taskId })}
              />
            ) : (
              <HomePage
                mode={homeMode}
                workspaces={workspaces.workspaces}
                homeRepositoryId={homeRepository?.id ?? null}
                onSelectRepository={setHomeRepositoryId}
                onAddRepository={() => void navigation.addRepository()}
                composer={
                  <Composer ref={composerRef} {...composer} draftKey="__home__" attachmentKey="draft-home" sendLabel="Send" onSend={homeSend} />
                }
                settings={settings}
                saveSettings={props.saveSettings}
                updateWorkspaceSettings={workspaces.updateWorkspaceSettings}
                removeWorkspace={workspaces.removeWorkspace}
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
                {frame.rightPanelMode === "git" && gitPanel}
                {frame.rightPanelMode === "files" && filesPanel}
                {frame.rightPanelMode === "scratchpad" && settings.scratchpadEnabled && <ScratchpadPanel {...scratchpad} />}
                {frame.rightPanelMode === "terminal" && <TerminalPanel workspaceId={activeWorkspace.id} terminals={terminals} />}
                {frame.rightPanelMode === "checklist" && checklistPanel}
              </RightPanel>
            </>
          )}
        </>
      )}
      {dialogs}
      {prFlow.dialog}
    </div>
  );
}
