// The workbench's keyboard commands and menu events, and the workspace list's reload when the window
// comes back into view.
import { useEffect, type Dispatch, type RefObject } from "react";
import { errorText } from "../bridge/errors";
import { subscribeMenuAddWorkspace, subscribeOpenSettings, subscribeUpdaterCheck, useBackendEvent } from "../bridge/events";
import { normalizeSettingsSection } from "../features/settings";
import type { WorkspaceList } from "../features/sidebar";
import { debugEntryId, type DebugEntry } from "../services/debugLog";
import type { Updater } from "../services/updater";
import { adjacentSessionTab, type SessionTab } from "./keyboard/sessionTabs";
import { useKeyboardCommands } from "./keyboard/useKeyboardCommands";
import type { LayoutState } from "./useLayoutState";
import type { WorkbenchNavigation } from "./useWorkbenchNavigation";
import type { WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";

export interface CommandInputs {
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  layout: LayoutState;
  navigation: WorkbenchNavigation;
  workspaces: WorkspaceList;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  updater: Updater;
  addDebugEntry: (entry: DebugEntry) => void;
  // The git panel fills these in; until then nothing is changed and no session tabs exist.
  changedFiles: string[];
  sessionTabs: SessionTab[];
  currentSessionTab: SessionTab | null;
  // The terminal panel: whether it shows, and its tabs of the active workspace.
  terminalVisible: boolean;
  addTerminal: () => void;
  selectTerminal: (id: string) => void;
}

export function useWorkbenchCommands(inputs: CommandInputs) {
  const { frame, dispatch, layout, navigation, workspaces, composerRef, updater, addDebugEntry } = inputs;
  const { isPhone } = navigation;
  const { sizes } = layout;
  const { activeWorkspace } = workspaces;
  const firstChangedFile = inputs.changedFiles[0];

  const selectSessionTab = (tab: SessionTab | null) => {
    if (tab?.kind === "terminal") {
      inputs.selectTerminal(tab.id);
      navigation.showRightPanel("terminal");
    }
    if (tab?.kind === "thread" && activeWorkspace) navigation.sidebarCallbacks.onSelectThread(activeWorkspace.id, tab.id);
  };

  useKeyboardCommands({
    context: { isWorkspaceActive: activeWorkspace !== null, isDesktopLayout: !isPhone },
    handlers: {
      toggleSidebar: () => !isPhone && layout.setSidebarCollapsed(!sizes.sidebarCollapsed),
      focusComposer: () => composerRef.current?.focus(),
      openSettings: () => navigation.openSettings(null),
      toggleGitSidebar: () => {
        dispatch({ type: "toggleGitSidebar", isPhone, rightPanelCollapsed: sizes.rightPanelCollapsed, firstChangedFile });
        if (!isPhone) layout.setRightPanelCollapsed(!sizes.rightPanelCollapsed);
      },
      toggleReviewChanges: () => dispatch({ type: "toggleReview", firstChangedFile }),
      newWorktree: () => {
        if (!activeWorkspace) return;
        dispatch({ type: "leaveDiffView" });
        const parent = activeWorkspace.parentId
          ? (workspaces.workspaces.find((workspace) => workspace.id === activeWorkspace.parentId) ?? null)
          : activeWorkspace;
        if (parent) navigation.openNewBranch(parent);
      },
      openNewWork: () => navigation.openHome("new-task"),
      addWorkspace: () => void navigation.addRepository(),
      nextSessionTab: () => frame.centerMode === "chat" && selectSessionTab(adjacentSessionTab(inputs.sessionTabs, inputs.currentSessionTab, 1)),
      previousSessionTab: () => frame.centerMode === "chat" && selectSessionTab(adjacentSessionTab(inputs.sessionTabs, inputs.currentSessionTab, -1)),
      openTerminal: () => {
        if (!activeWorkspace) return;
        if (inputs.terminalVisible) inputs.addTerminal();
        else navigation.showRightPanel("terminal");
      },
      openChecklist: () => activeWorkspace && navigation.showRightPanel("checklist"),
    },
  });

  useBackendEvent(subscribeOpenSettings, (section) => navigation.openSettings(normalizeSettingsSection(section)));
  useBackendEvent(subscribeMenuAddWorkspace, () => void navigation.addRepository());
  useBackendEvent(subscribeUpdaterCheck, () => void updater.check(true), {
    onError: (error) =>
      addDebugEntry({
        id: debugEntryId("error", "updater/menu-error"),
        timestamp: Date.now(),
        source: "error",
        label: "updater/menu-error",
        payload: errorText(error),
      }),
  });

  // The workspace list stays fresh: reloaded when the window gains focus or the page becomes visible.
  const { refreshWorkspaces } = workspaces;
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
}
