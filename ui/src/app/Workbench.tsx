// The workbench frame: the desktop layout (sidebar, main section, right panel, each with its resize
// handle) or the phone layout (one panel at a time with a tab bar), the settings page over both, the
// docked file viewer, the menu events and the keyboard commands.
import { ArrowLeft, FolderGit2, GitBranch, MessageSquare, ScrollText } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type RefObject } from "react";
import { dbBranchHistory, listWorkspaceFiles, readWorkspaceFile, skillsList } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { subscribeMenuAddWorkspace, subscribeOpenSettings, subscribeUpdaterCheck, useBackendEvent } from "../bridge/events";
import type { AppSettings, WorkspaceInfo } from "../bridge/types";
import { useAppDialog } from "../components/AppDialog";
import type { Skill } from "../features/composer/Composer";
import { usePlanModeFlags, useModelSelection } from "../features/composer/useModelSelection";
import { familyOfThread } from "../features/composer/models";
import type { AccessMode } from "../features/composer/composerText";
import { FilesPanel } from "../features/files/FilesPanel";
import { FileViewer } from "../features/files/FileViewer";
import { HomePage } from "../features/home/HomePage";
import { SettingsView } from "../features/settings/SettingsView";
import { normalizeSettingsSection, type SettingsSection } from "../features/settings/settingsModel";
import { NewBranchDialog } from "../features/sidebar/NewBranchDialog";
import { initialBranchName } from "../features/sidebar/branchName";
import { Sidebar, type HomeMode, type SidebarThreads } from "../features/sidebar/Sidebar";
import type { WorkspaceList } from "../features/sidebar/useWorkspaceList";
import { topLevelId } from "../features/sidebar/workspaceList";
import { sessionsFromBranchHistory } from "../features/threads/history";
import { PlanPanel, planHasContent } from "../features/threads/PlanPanel";
import { ThreadPane, type ComposerSetup } from "../features/threads/ThreadPane";
import { statusOf } from "../features/threads/threadReducer";
import { useCustomPrompts } from "../features/threads/useCustomPrompts";
import { useThreads, type Threads } from "../features/threads/useThreads";
import { DebugLogPanel } from "../services/DebugLogPanel";
import { debugEntryId, type DebugLog } from "../services/debugLog";
import { createTestSoundPlayer } from "../services/sounds";
import { UpdateToast, useUpdater } from "../services/updater";
import { adjacentSessionTab, type SessionTab } from "./keyboard/sessionTabs";
import { useKeyboardCommands } from "./keyboard/useKeyboardCommands";
import { frameClassNames, frameStyleVariables } from "./layout";
import { ResizeHandle } from "./ResizeHandle";
import { RightPanel, type RightPanelMode } from "./RightPanel";
import { TopBar } from "./TopBar";
import { useLayoutState } from "./useLayoutState";

export type CenterMode = "chat" | "file";
export type CompactTab = "codex" | "projects" | "git" | "log";
const DOCK_MS = 220;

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

export function Workbench(props: WorkbenchProps) {
  const { settings, saveSettings, workspaces, homeRepositoryId, setHomeRepositoryId, homeMode, setHomeMode, log } = props;
  const { activeWorkspace, activeWorkspaceId, setActiveWorkspaceId, refreshWorkspaces } = workspaces;
  const dialog = useAppDialog();
  const layoutState = useLayoutState(settings.uiScale);
  const { layout, sizes } = layoutState;
  const isPhone = layout === "phone";

  const [settingsPage, setSettingsPage] = useState<{ section: SettingsSection | null; id: number } | null>(null);
  const [centerMode, setCenterMode] = useState<CenterMode>("chat");
  const [reviewOpen, setReviewOpen] = useState(false);
  // The diff under review; the diff viewer reads it once it exists.
  const [, setSelectedDiffPath] = useState<string | null>(null);
  const [selectedFile, setSelectedFile] = useState<string | null>(null);
  const [fileContent, setFileContent] = useState<string | null>(null);
  const [rightPanelMode, setRightPanelMode] = useState<RightPanelMode>("git");
  const [compactTab, setCompactTab] = useState<CompactTab>("codex");
  const [newBranchFor, setNewBranchFor] = useState<{ parent: WorkspaceInfo; name: string } | null>(null);
  const [renaming, setRenaming] = useState<WorkspaceInfo | null>(null);
  const [renamingThread, setRenamingThread] = useState<{ workspaceId: string; threadId: string; name: string } | null>(null);
  const [selectedModelId, setSelectedModelId] = useState<string | null>(null);
  const planModes = usePlanModeFlags();
  const accessModeRef = useRef<AccessMode>("current");
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const updater = useUpdater(log.addDebugEntry);
  const playTestSound = useMemo(() => createTestSoundPlayer(log.addDebugEntry), [log.addDebugEntry]);
  // The git panel fills these in; until then nothing is changed and no session tabs exist.
  const changedFiles: string[] = [];
  const sessionTabs: SessionTab[] = [];
  const currentSessionTab: SessionTab | null = null;

  const [connectedIds, setConnectedIds] = useState<ReadonlySet<string>>(new Set());
  const customPrompts = useCustomPrompts(activeWorkspace, log.addDebugEntry, connectedIds);
  const threads = useThreads({
    activeWorkspace,
    workspaces: workspaces.workspaces,
    onWorkspaceConnected: (id) => {
      setConnectedIds((current) => (current.has(id) ? current : new Set([...current, id])));
      void refreshWorkspaces().catch(() => undefined);
    },
    onDebug: log.addDebugEntry,
    getWorkspaceAgentProvider: (id) => workspaces.workspaces.find((workspace) => workspace.id === id)?.settings.agentProvider,
    model: selectedModelId,
    accessMode: accessModeRef.current,
    planModeByThread: planModes.flags,
    customPrompts,
  });
  const homeRepository = workspaces.workspaces.find((workspace) => workspace.id === homeRepositoryId) ?? null;
  const selectionWorkspace = activeWorkspace ?? homeRepository;
  const selection = useModelSelection({
    settings,
    settingsLoaded: props.settingsLoaded,
    saveSettings,
    workspace: selectionWorkspace,
    connected: selectionWorkspace ? selectionWorkspace.connected || connectedIds.has(selectionWorkspace.id) : false,
    threads,
    selectedModelId,
    setSelectedModelId,
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
    addDebugEntry: log.addDebugEntry,
  });
  accessModeRef.current = selection.accessMode;
  const files = useWorkspaceFileList(activeWorkspaceId);
  const skills = useSkills(activeWorkspaceId, activeWorkspaceId ? connectedIds.has(activeWorkspaceId) : false);
  const composerSetup: ComposerSetup = {
    selection,
    files,
    skills,
    modelShortcut: settings.composerModelShortcut,
    accessShortcut: settings.composerAccessShortcut,
  };
  const activePlan = threads.activeThreadId ? (threads.state.planByThread[threads.activeThreadId] ?? null) : null;
  const activeProcessing = threads.activeThreadId ? statusOf(threads.state, threads.activeThreadId).isProcessing : false;

  const focusComposerSoon = useCallback(() => setTimeout(() => composerRef.current?.focus(), 0), []);

  const openSettings = useCallback((section: SettingsSection | null) => {
    setSettingsPage((current) => ({ section, id: (current?.id ?? 0) + 1 }));
  }, []);
  const closeSettings = useCallback(() => setSettingsPage(null), []);

  const leaveDiffView = useCallback(() => {
    setCenterMode("chat");
    setReviewOpen(false);
    setSelectedDiffPath(null);
  }, []);
  const selectWorkspace = useCallback(
    (id: string) => {
      leaveDiffView();
      setActiveWorkspaceId(id);
      if (isPhone) setCompactTab("codex");
    },
    [leaveDiffView, setActiveWorkspaceId, isPhone],
  );
  const selectHome = useCallback(() => {
    leaveDiffView();
    setActiveWorkspaceId(null);
    if (isPhone) setCompactTab("projects");
  }, [leaveDiffView, setActiveWorkspaceId, isPhone]);

  // Another workspace closes the open file and the review.
  useEffect(() => {
    setSelectedFile(null);
    setReviewOpen(false);
  }, [activeWorkspaceId]);

  // On the phone without an active workspace only the repositories can be shown.
  useEffect(() => {
    if (isPhone && !activeWorkspaceId) setCompactTab("projects");
  }, [isPhone, activeWorkspaceId]);

  // The open file's content, read again whenever the selection or the workspace changes; an answer
  // for an earlier selection is dropped.
  useEffect(() => {
    setFileContent(null);
    if (!selectedFile || !activeWorkspaceId) return undefined;
    let current = true;
    readWorkspaceFile(activeWorkspaceId, selectedFile).then(
      (file) => current && setFileContent(file.content),
      (error) => current && setFileContent(errorText(error)),
    );
    return () => {
      current = false;
    };
  }, [selectedFile, activeWorkspaceId]);

  const openFile = useCallback(
    (path: string) => {
      setSelectedFile(path);
      setSelectedDiffPath(null);
      setReviewOpen(false);
      setRightPanelMode("files");
      if (isPhone) {
        setCenterMode("file");
        setCompactTab("git");
      } else {
        setCenterMode("chat");
        layoutState.setRightPanelCollapsed(false);
      }
    },
    [isPhone, layoutState],
  );
  const closeFile = useCallback(() => {
    setSelectedFile(null);
    setCenterMode((mode) => (mode === "file" ? "chat" : mode));
  }, []);

  const addRepository = useCallback(async () => {
    try {
      const added = await workspaces.addWorkspace();
      if (!added) return;
      closeSettings();
      leaveDiffView();
      setHomeRepositoryId(topLevelId(added));
      setHomeMode("new-task");
      selectHome();
      focusComposerSoon();
    } catch (error) {
      await dialog.alert({ title: "Failed to add workspace", message: errorText(error) });
    }
  }, [workspaces, closeSettings, leaveDiffView, setHomeRepositoryId, setHomeMode, selectHome, focusComposerSoon, dialog]);

  const openNewBranch = useCallback((parent: WorkspaceInfo) => {
    void initialBranchName(parent.name).then((name) => setNewBranchFor({ parent, name }));
  }, []);

  // A thread of the other agent first moves the workspace to that agent; then it becomes active.
  const selectThread = useCallback(
    async (workspaceId: string, threadId: string) => {
      closeSettings();
      const workspace = workspaces.workspaces.find((entry) => entry.id === workspaceId);
      if (!workspace) return;
      if (workspaceId !== activeWorkspaceId || centerMode === "chat") selectWorkspace(workspaceId);
      const family = familyOfThread(threadId);
      if (family !== (workspace.settings.agentProvider ?? "codex")) {
        try {
          await threads.syncWorkspaceAgentSession(workspaceId, async () => {
            await workspaces.updateWorkspaceSettings(workspaceId, { ...workspace.settings, agentProvider: family });
          });
        } catch (error) {
          threads.showWorkspaceChatError(workspaceId, `Failed to switch coding agent: ${errorText(error)}`);
          return;
        }
      }
      threads.setActiveThreadId(threadId, workspaceId);
    },
    [closeSettings, workspaces, activeWorkspaceId, centerMode, selectWorkspace, threads],
  );

  // A worktree row: the workspace's active thread, else its first thread, else the branch's stored session.
  const activateRow = useCallback(
    async (workspace: WorkspaceInfo) => {
      closeSettings();
      if (threads.sessionStartingByWorkspace[workspace.id]) return selectWorkspace(workspace.id);
      const state = threads.latest();
      let threadId: string | null = state.activeThreadIdByWorkspace[workspace.id] ?? state.threadsByWorkspace[workspace.id]?.[0]?.id ?? null;
      if (!threadId) {
        try {
          const answer = await dbBranchHistory(workspace.id);
          const { activeSessionId, sessions } = sessionsFromBranchHistory(answer);
          const rawSessions = Array.isArray(answer?.sessions) ? (answer.sessions as Array<{ id?: unknown; isActive?: unknown }>) : [];
          const flagged = rawSessions.find((session) => session?.isActive === true)?.id;
          if (sessions.length > 0) {
            const ids = sessions.map((session) => session.threadId);
            threadId =
              (activeSessionId && ids.includes(activeSessionId) ? activeSessionId : null) ??
              (typeof flagged === "string" && ids.includes(flagged) ? flagged : null) ??
              ids[0];
          }
        } catch {
          threadId = null;
        }
      }
      if (threadId) await selectThread(workspace.id, threadId);
      else selectWorkspace(workspace.id);
    },
    [closeSettings, threads, selectWorkspace, selectThread],
  );

  const openNewWork = useCallback(() => {
    closeSettings();
    setHomeMode("new-task");
    selectHome();
    focusComposerSoon();
  }, [closeSettings, setHomeMode, selectHome, focusComposerSoon]);

  const openReview = useCallback(() => {
    if (changedFiles.length === 0) return false;
    setReviewOpen(true);
    setCenterMode("chat");
    setRightPanelMode("git");
    setSelectedDiffPath((path) => path ?? changedFiles[0]);
    return true;
  }, [changedFiles]);

  const selectSessionTab = (tab: SessionTab | null) => {
    if (!tab || tab.kind !== "terminal") return;
    setRightPanelMode("terminal");
    layoutState.setRightPanelCollapsed(false);
  };

  useKeyboardCommands({
    context: { isWorkspaceActive: activeWorkspace !== null, isDesktopLayout: !isPhone },
    handlers: {
      toggleSidebar: () => !isPhone && layoutState.setSidebarCollapsed(!sizes.sidebarCollapsed),
      focusComposer: () => composerRef.current?.focus(),
      openSettings: () => openSettings(null),
      toggleGitSidebar: () => {
        if (isPhone) {
          if (reviewOpen) return setReviewOpen(false);
          setRightPanelMode("git");
          setCompactTab("git");
          openReview();
        } else if (sizes.rightPanelCollapsed) {
          layoutState.setRightPanelCollapsed(false);
          setRightPanelMode("git");
          if (!reviewOpen) openReview();
        } else {
          layoutState.setRightPanelCollapsed(true);
          setReviewOpen(false);
        }
      },
      toggleReviewChanges: () => (reviewOpen ? setReviewOpen(false) : void openReview()),
      newWorktree: () => {
        if (!activeWorkspace) return;
        leaveDiffView();
        const parent = activeWorkspace.parentId
          ? (workspaces.workspaces.find((workspace) => workspace.id === activeWorkspace.parentId) ?? null)
          : activeWorkspace;
        if (parent) openNewBranch(parent);
      },
      openNewWork,
      addWorkspace: () => void addRepository(),
      nextSessionTab: () => centerMode === "chat" && selectSessionTab(adjacentSessionTab(sessionTabs, currentSessionTab, 1)),
      previousSessionTab: () => centerMode === "chat" && selectSessionTab(adjacentSessionTab(sessionTabs, currentSessionTab, -1)),
      openTerminal: () => {
        if (!activeWorkspace) return;
        setRightPanelMode("terminal");
        layoutState.setRightPanelCollapsed(false);
      },
      openChecklist: () => {
        if (!activeWorkspace) return;
        setRightPanelMode("checklist");
        layoutState.setRightPanelCollapsed(false);
      },
    },
  });

  useBackendEvent(subscribeOpenSettings, (section) => openSettings(normalizeSettingsSection(section)));
  useBackendEvent(subscribeMenuAddWorkspace, () => void addRepository());
  useBackendEvent(subscribeUpdaterCheck, () => void updater.check(true), {
    onError: (error) =>
      log.addDebugEntry({
        id: debugEntryId("error", "updater/menu-error"),
        timestamp: Date.now(),
        source: "error",
        label: "updater/menu-error",
        payload: errorText(error),
      }),
  });

  // The workspace list stays fresh: reloaded when the window gains focus or the page becomes visible.
  useEffect(() => {
    const reload = () => void refreshWorkspaces().catch(() => undefined);
    const onVisibility = () => document.visibilityState === "visible" && reload();
    window.addEventListener("focus", reload);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", reload);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [refreshWorkspaces]);

  const frame = { layout, sizes, uiScale: settings.uiScale, settingsOpen: settingsPage !== null };
  const rootProps = {
    className: frameClassNames(frame),
    style: frameStyleVariables(frame) as CSSProperties,
  };

  const settingsView = settingsPage && (
    <SettingsView
      onClose={closeSettings}
      appSettings={settings}
      onUpdateAppSettings={saveSettings}
      onTestNotificationSound={playTestSound}
      initialSection={settingsPage.section}
      selectionId={settingsPage.id}
    />
  );

  const homeTitle = homeMode === "repositories" ? "Repositories" : "New task";
  const sidebarThreads: SidebarThreads = useMemo(
    () => ({
      threadsByWorkspace: threads.state.threadsByWorkspace,
      threadParentById: threads.state.threadParentById,
      threadStatusById: threads.state.threadStatusById,
      lastAgentMessageByThread: threads.state.lastAgentMessageByThread,
      activeThreadIdByWorkspace: threads.state.activeThreadIdByWorkspace,
      progressTextByWorkspace: threads.progressTextByWorkspace,
      getPinTimestamp: threads.getPinTimestamp,
    }),
    // The pin version tells a pin change apart.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [
      threads.state.threadsByWorkspace,
      threads.state.threadParentById,
      threads.state.threadStatusById,
      threads.state.lastAgentMessageByThread,
      threads.state.activeThreadIdByWorkspace,
      threads.progressTextByWorkspace,
      threads.getPinTimestamp,
      threads.pinVersion,
    ],
  );
  const handlers = { activateRow, selectThread, openNewBranch, setRenaming, setRenamingThread, threads, removeWorktree: workspaces.removeWorktree, openSettings, closeSettings, setHomeMode, selectHome, focusComposerSoon };
  const sidebarHandlers = useRef(handlers);
  sidebarHandlers.current = handlers;
  // Stable callbacks, so that the sidebar does not redraw while an agent streams into the thread.
  const sidebarCallbacks = useMemo(
    () => ({
      onSelectHome: (mode: HomeMode) => {
        const h = sidebarHandlers.current;
        h.closeSettings();
        h.setHomeMode(mode);
        h.selectHome();
        if (mode === "new-task") h.focusComposerSoon();
      },
      onActivateRow: (workspace: WorkspaceInfo) => void sidebarHandlers.current.activateRow(workspace),
      onSelectThread: (workspaceId: string, threadId: string) => void sidebarHandlers.current.selectThread(workspaceId, threadId),
      onNewWorktree: (repository: WorkspaceInfo) => sidebarHandlers.current.openNewBranch(repository),
      onRenameWorktree: (worktree: WorkspaceInfo) => sidebarHandlers.current.setRenaming(worktree),
      onArchiveWorktree: (worktree: WorkspaceInfo) => void sidebarHandlers.current.removeWorktree(worktree.id).catch(() => undefined),
      onTogglePin: (workspaceId: string, threadId: string) => {
        const { threads: store } = sidebarHandlers.current;
        if (!store.pinThread(workspaceId, threadId)) store.unpinThread(workspaceId, threadId);
      },
      onRenameThread: (workspaceId: string, threadId: string, name: string) => sidebarHandlers.current.setRenamingThread({ workspaceId, threadId, name }),
      onOpenSettings: () => sidebarHandlers.current.openSettings(null),
    }),
    [],
  );
  const sidebar = (
    <Sidebar
      workspaces={workspaces.workspaces}
      activeWorkspaceId={activeWorkspaceId}
      homeMode={activeWorkspace ? null : homeMode}
      threads={sidebarThreads}
      {...sidebarCallbacks}
    />
  );
  const newBranchDialog = (
    <>
      {newBranchFor && (
        <NewBranchDialog
          initialName={newBranchFor.name}
          onClose={() => setNewBranchFor(null)}
          onConfirm={async (branch) => {
            const created = await workspaces.addWorktreeAgent(newBranchFor.parent, branch);
            if (!created) return;
            leaveDiffView();
            if (isPhone) setCompactTab("codex");
            focusComposerSoon();
          }}
        />
      )}
      {renaming && (
        <NewBranchDialog
          title="Rename branch"
          busyText="Renaming branch…"
          initialName={renaming.worktree?.branch ?? renaming.name}
          onClose={() => setRenaming(null)}
          onConfirm={(branch) => workspaces.renameWorktree(renaming.id, branch)}
        />
      )}
      {renamingThread && (
        <NewBranchDialog
          title="Rename thread"
          busyText="Renaming…"
          label="Thread name"
          hint="Press 'Enter' to confirm or 'Escape' to cancel"
          initialName={renamingThread.name}
          onClose={() => setRenamingThread(null)}
          onConfirm={async (name) => {
            if (name.trim()) threads.renameThread(renamingThread.workspaceId, renamingThread.threadId, name.trim());
          }}
        />
      )}
    </>
  );

  if (isPhone) {
    return (
      <div {...rootProps} data-testid="workbench">
        <PhoneLayout
          settingsView={settingsView}
          updateToast={<UpdateToast updater={updater} />}
          tab={compactTab}
          onTab={(tab) => setCompactTab(activeWorkspace || tab === "projects" || tab === "log" ? tab : "projects")}
          sidebar={sidebar}
          log={log}
          activeWorkspace={activeWorkspace}
          threads={threads}
          composerRef={composerRef}
          composer={composerSetup}
          selectedFile={centerMode === "file" ? selectedFile : null}
          fileContent={fileContent}
          onCloseFile={closeFile}
          onOpenFile={openFile}
        />
        {newBranchDialog}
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
              <ResizeHandle label="Resize sidebar" orientation="vertical" onPointerDown={(event) => layoutState.startResize("sidebar", event)} />
            </>
          )}
          <main className="flex min-h-0 min-w-0 flex-1 flex-col">
            <UpdateToast updater={updater} />
            <TopBar
              title={activeWorkspace ? null : homeTitle}
              onShowSidebar={sizes.sidebarCollapsed ? () => layoutState.setSidebarCollapsed(false) : undefined}
              onHideRightPanel={activeWorkspace && !sizes.rightPanelCollapsed ? () => layoutState.setRightPanelCollapsed(true) : undefined}
            />
            {activeWorkspace ? (
              <DockedThreadLayer
                workspace={activeWorkspace}
                threads={threads}
                composerRef={composerRef}
                composer={composerSetup}
                file={centerMode === "chat" ? selectedFile : null}
                fileContent={fileContent}
                onCloseFile={closeFile}
                onResizeFileViewer={(event) => layoutState.startResize("fileViewer", event)}
              />
            ) : (
              <HomePage
                ref={composerRef}
                mode={homeMode}
                workspaces={workspaces.workspaces}
                homeRepositoryId={homeRepositoryId}
                onAddRepository={() => void addRepository()}
                composer={composerSetup}
              />
            )}
          </main>
          {activeWorkspace && (
            <>
              {!sizes.rightPanelCollapsed && (
                <ResizeHandle
                  label="Resize right panel"
                  orientation="vertical"
                  onPointerDown={(event) => layoutState.startResize("rightPanel", event)}
                />
              )}
              <RightPanel
                mode={rightPanelMode}
                collapsed={sizes.rightPanelCollapsed}
                scratchpadEnabled={settings.scratchpadEnabled}
                hasPlan={planHasContent(activePlan)}
                plan={<PlanPanel plan={activePlan} isProcessing={activeProcessing} />}
                onResizePlanPanel={(event) => layoutState.startResize("planPanel", event)}
                onSelectMode={(mode) => {
                  setRightPanelMode(mode);
                  layoutState.setRightPanelCollapsed(false);
                }}
              >
                {rightPanelMode === "files" && <FilesPanel workspaceId={activeWorkspace.id} onOpenFile={openFile} />}
              </RightPanel>
            </>
          )}
        </>
      )}
      {newBranchDialog}
    </div>
  );
}

// The thread view and its composer, with the file viewer sliding in from the right over them.
function DockedThreadLayer({
  workspace,
  threads,
  composerRef,
  composer,
  file,
  fileContent,
  onCloseFile,
  onResizeFileViewer,
}: {
  workspace: WorkspaceInfo;
  threads: Threads;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
  file: string | null;
  fileContent: string | null;
  onCloseFile: () => void;
  onResizeFileViewer: (event: React.PointerEvent) => void;
}) {
  const [shownFile, setShownFile] = useState<string | null>(file);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (file) {
      setShownFile(file);
      // Two frames at zero width first, so that widening runs as a transition.
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => setOpen(true));
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
    setOpen(false);
    const unmount = setTimeout(() => setShownFile(null), DOCK_MS);
    return () => clearTimeout(unmount);
  }, [file]);
  const transition = `${DOCK_MS}ms ease-out`;
  return (
    <div className="relative min-h-0 flex-1">
      <div
        className="absolute inset-y-0 left-0 flex min-w-0 flex-col"
        style={{ right: open ? "var(--file-viewer-width)" : 0, transition: `right ${transition}` }}
      >
        <ThreadPane workspace={workspace} threads={threads} composerRef={composerRef} composer={composer} />
      </div>
      {shownFile && (
        <div
          className="absolute inset-y-0 right-0 flex overflow-hidden border-l border-zinc-800"
          style={{ width: open ? "var(--file-viewer-width)" : 0, transition: `width ${transition}` }}
          data-testid="file-viewer-dock"
        >
          <ResizeHandle label="Resize file viewer" orientation="vertical" onPointerDown={onResizeFileViewer} />
          <div className="min-w-0 flex-1">
            <FileViewer path={shownFile} content={fileContent} onClose={onCloseFile} />
          </div>
        </div>
      )}
    </div>
  );
}

const TABS: Array<{ tab: CompactTab; label: string; icon: typeof GitBranch }> = [
  { tab: "projects", label: "Repos", icon: FolderGit2 },
  { tab: "codex", label: "Codex", icon: MessageSquare },
  { tab: "git", label: "Git", icon: GitBranch },
  { tab: "log", label: "Log", icon: ScrollText },
];

function PhoneLayout(props: {
  settingsView: React.ReactNode;
  updateToast: React.ReactNode;
  tab: CompactTab;
  onTab: (tab: CompactTab) => void;
  sidebar: React.ReactNode;
  log: DebugLog;
  activeWorkspace: WorkspaceInfo | null;
  threads: Threads;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
  selectedFile: string | null;
  fileContent: string | null;
  onCloseFile: () => void;
  onOpenFile: (path: string) => void;
}) {
  const { tab, activeWorkspace } = props;
  if (props.settingsView) {
    return (
      <section aria-label="Settings page" className="flex min-h-0 flex-1 flex-col">
        {props.updateToast}
        {props.settingsView}
      </section>
    );
  }
  let panel: React.ReactNode;
  if (tab === "projects") panel = props.sidebar;
  else if (tab === "log") panel = <DebugLogPanel log={props.log} />;
  else if (!activeWorkspace) panel = <p className="m-auto text-sm text-zinc-500">Choose a repository to start.</p>;
  else if (tab === "codex")
    panel = (
      <>
        <TopBar title={null} />
        <ThreadPane workspace={activeWorkspace} threads={props.threads} composerRef={props.composerRef} composer={props.composer} />
      </>
    );
  else if (props.selectedFile)
    panel = (
      <>
        <button type="button" onClick={props.onCloseFile} className="flex h-10 items-center gap-1.5 border-b border-zinc-800 px-3 text-sm text-zinc-300">
          <ArrowLeft size={14} aria-hidden /> Back
        </button>
        <FileViewer path={props.selectedFile} content={props.fileContent} onClose={props.onCloseFile} />
      </>
    );
  else panel = <FilesPanel workspaceId={activeWorkspace.id} onOpenFile={props.onOpenFile} />;
  return (
    <>
      {props.updateToast}
      <div className="flex min-h-0 flex-1 flex-col">{panel}</div>
      <nav aria-label="Tabs" className="phone-tab-bar flex h-14 shrink-0 border-t border-zinc-800 bg-zinc-950">
        {TABS.map(({ tab: entry, label, icon: Icon }) => (
          <button
            key={entry}
            type="button"
            aria-current={tab === entry ? "page" : undefined}
            onClick={() => props.onTab(entry)}
            className={`flex flex-1 flex-col items-center justify-center gap-0.5 text-[11px] ${tab === entry ? "text-zinc-100" : "text-zinc-500"}`}
          >
            <Icon size={16} aria-hidden />
            {label}
          </button>
        ))}
      </nav>
    </>
  );
}

// The active workspace's files for the composer's "@" suggestions, read when the workspace changes.
function useWorkspaceFileList(workspaceId: string | null): string[] {
  const [files, setFiles] = useState<string[]>([]);
  useEffect(() => {
    setFiles([]);
    if (!workspaceId) return undefined;
    let current = true;
    listWorkspaceFiles(workspaceId).then(
      (list) => current && setFiles(Array.isArray(list) ? list : []),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [workspaceId]);
  return files;
}

// The skills of a connected workspace for the "$" suggestions, loaded once per workspace.
function useSkills(workspaceId: string | null, connected: boolean): Skill[] {
  const [byWorkspace, setByWorkspace] = useState<Record<string, Skill[]>>({});
  useEffect(() => {
    if (!workspaceId || !connected || byWorkspace[workspaceId]) return;
    skillsList(workspaceId).then(
      (answer) => setByWorkspace((current) => ({ ...current, [workspaceId]: skillsOf(answer) })),
      () => undefined,
    );
  }, [workspaceId, connected, byWorkspace]);
  return workspaceId ? (byWorkspace[workspaceId] ?? NO_SKILLS) : NO_SKILLS;
}
const NO_SKILLS: Skill[] = [];

function skillsOf(answer: unknown): Skill[] {
  const result = ((answer ?? {}) as { result?: { skills?: unknown; data?: unknown } }).result ?? {};
  const lists: unknown[] = Array.isArray(result.skills) ? [result.skills] : Array.isArray(result.data) ? result.data.map((entry) => (entry as { skills?: unknown })?.skills) : [];
  return lists
    .flatMap((list) => (Array.isArray(list) ? list : []))
    .filter((skill): skill is Skill => !!skill && typeof (skill as Skill).name === "string");
}
