// What the workbench's controls do: select a workspace, a thread or a sidebar row (useThreadNavigation.ts),
// go home, add a repository, open a file, a panel or a dialog. Each step changes the frame (its reducer), the
// layout's collapsed flags, the workspace list or the thread layer.
import { useCallback, useMemo, type Dispatch, type RefObject } from "react";
import { errorText } from "../bridge/errors";
import type { WorkspaceInfo } from "../bridge/types";
import { useAppDialog } from "../components/AppDialog";
import type { SettingsSection } from "../features/settings";
import { initialBranchName, type HomeMode, type SidebarProps, type WorkspaceList } from "../features/sidebar";
import { topLevelId } from "../lib/workspaceList";
import type { LayoutState } from "./useLayoutState";
import { useThreadNavigation } from "./useThreadNavigation";
import type { RightPanelMode, WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";

export interface NavigationInputs {
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  layout: LayoutState;
  workspaces: WorkspaceList;
  composerRef: RefObject<HTMLTextAreaElement | null>;
}

export type WorkbenchNavigation = ReturnType<typeof useWorkbenchNavigation>;

export function useWorkbenchNavigation({ frame, dispatch, layout, workspaces, composerRef }: NavigationInputs) {
  const dialog = useAppDialog();
  const isPhone = layout.layout === "phone";
  const { setRightPanelCollapsed } = layout;
  const { setActiveWorkspaceId, addWorkspace, removeWorktree } = workspaces;

  const focusComposerSoon = useCallback(() => setTimeout(() => composerRef.current?.focus(), 0), [composerRef]);
  const openSettings = useCallback((section: SettingsSection | null) => dispatch({ type: "openSettings", section }), [dispatch]);
  const closeSettings = useCallback(() => dispatch({ type: "closeSettings" }), [dispatch]);

  const selectWorkspace = useCallback(
    (id: string) => {
      dispatch({ type: "selectWorkspace", isPhone });
      setActiveWorkspaceId(id);
    },
    [dispatch, isPhone, setActiveWorkspaceId],
  );
  const selectHome = useCallback(() => {
    dispatch({ type: "selectHome", isPhone });
    setActiveWorkspaceId(null);
  }, [dispatch, isPhone, setActiveWorkspaceId]);

  // The home page in one of its modes; a new task's composer takes the focus.
  const openHome = useCallback(
    (mode: HomeMode) => {
      closeSettings();
      dispatch({ type: "showHomeMode", mode });
      selectHome();
      if (mode === "new-task") focusComposerSoon();
    },
    [closeSettings, dispatch, selectHome, focusComposerSoon],
  );

  const showRightPanel = useCallback(
    (mode: RightPanelMode) => {
      dispatch({ type: "showRightPanel", mode });
      setRightPanelCollapsed(false);
    },
    [dispatch, setRightPanelCollapsed],
  );

  // The file viewer: docked beside the thread on the desktop, in the Git tab on the phone.
  const openFile = useCallback(
    (path: string) => {
      dispatch({ type: "openFile", path, isPhone });
      if (!isPhone) setRightPanelCollapsed(false);
    },
    [dispatch, isPhone, setRightPanelCollapsed],
  );
  const closeFile = useCallback(() => dispatch({ type: "closeFile" }), [dispatch]);

  const addRepository = useCallback(async () => {
    try {
      const added = await addWorkspace();
      if (!added) return;
      closeSettings();
      dispatch({ type: "selectHomeRepository", id: topLevelId(added) });
      dispatch({ type: "showHomeMode", mode: "new-task" });
      selectHome();
      focusComposerSoon();
    } catch (error) {
      await dialog.alert({ title: "Failed to add workspace", message: errorText(error) });
    }
  }, [addWorkspace, closeSettings, dispatch, selectHome, focusComposerSoon, dialog]);

  const openNewBranch = useCallback(
    (parent: WorkspaceInfo) => {
      void initialBranchName().then((name) => dispatch({ type: "openNewBranch", parent, name }));
    },
    [dispatch],
  );

  const { selectThread, activateRow } = useThreadNavigation({ workspaces, centerMode: frame.centerMode, closeSettings, selectWorkspace });

  // What the sidebar's controls do.
  const sidebarCallbacks = useMemo(
    (): Omit<SidebarProps, "workspaces" | "activeWorkspaceId" | "homeMode"> => ({
      onSelectHome: openHome,
      onActivateRow: (workspace) => void activateRow(workspace),
      onSelectThread: (workspaceId, threadId) => void selectThread(workspaceId, threadId),
      onNewWorktree: openNewBranch,
      onRenameWorktree: (worktree) => dispatch({ type: "openRenameBranch", worktree }),
      onArchiveWorktree: (worktree) => void removeWorktree(worktree.id).catch(() => undefined),
      onRenameThread: (workspaceId, threadId, name) => dispatch({ type: "openRenameThread", workspaceId, threadId, name }),
      onOpenSettings: () => openSettings(null),
    }),
    [openHome, activateRow, selectThread, openNewBranch, dispatch, removeWorktree, openSettings],
  );

  return {
    isPhone,
    focusComposerSoon,
    openSettings,
    closeSettings,
    selectWorkspace,
    selectHome,
    openHome,
    showRightPanel,
    openFile,
    closeFile,
    addRepository,
    openNewBranch,
    sidebarCallbacks,
  };
}
