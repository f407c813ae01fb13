// The page's one model of the workspaces: the list, the active workspace, and the operations that add
// and change workspaces. Each operation writes a debug entry before the call and one on failure.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { readStorage, writeStorage } from "../../lib/storage";
import {
  addWorkspace as addWorkspaceCommand,
  addWorktree,
  listWorkspaces,
  renameWorktree as renameWorktreeCommand,
  updateWorkspaceSettings as updateSettingsCommand,
} from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { chooseFolder } from "../../bridge/shell";
import type { WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import { trackProjectOpened, trackWorktreeCreated, useAnalytics } from "../../services/analytics";
import { toast } from "../../services/toaster";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import type { ConfirmOptions, PromptOptions } from "../../components/AppDialog";
import { mergeWorkspaceList } from "../../lib/workspaceList";
import { useWorkspaceRemovals } from "./useWorkspaceRemovals";

const ACTIVE_WORKSPACE_KEY = "korvanth.activeWorkspace";

export interface WorkspaceList {
  workspaces: WorkspaceInfo[];
  activeWorkspaceId: string | null;
  activeWorkspace: WorkspaceInfo | null;
  hasLoaded: boolean;
  refreshWorkspaces: () => Promise<WorkspaceInfo[]>;
  // Folder picker (or, where no picker can run, a typed path), then add_workspace; null when cancelled.
  addWorkspace: () => Promise<WorkspaceInfo | null>;
  // A new worktree of `parent` on `branch` (trimmed; null and nothing else when it is empty), listed and made active.
  addWorktreeAgent: (parent: WorkspaceInfo, branch: string, options?: { select?: boolean; updateList?: boolean }) => Promise<WorkspaceInfo | null>;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  // After a confirmation: the workspace and its worktrees leave the list; false when declined.
  removeWorkspace: (id: string) => Promise<boolean>;
  // After a confirmation (never for a primary worktree): the worktree is archived; false when not.
  removeWorktree: (id: string) => Promise<boolean>;
  // Renames a worktree's branch (git may pick a free variant of the name); the answer replaces the entry.
  renameWorktree: (id: string, branch: string) => Promise<WorkspaceInfo | null>;
  setActiveWorkspaceId: (id: string | null) => void;
}

export interface WorkspaceListOptions {
  codexBin: string | null;
  addDebugEntry: (entry: DebugEntry) => void;
  confirm: (options: ConfirmOptions) => Promise<boolean>;
  prompt: (options: PromptOptions) => Promise<string | null>;
}

// The picker's errors when it cannot run at all (no display, no dialog program): the user types the path instead.
const NO_PICKER = ["No display to show a file dialog on.", "No file dialog is available: install zenity."];

// The folder to add: the native picker's choice, or the path typed in the page's own dialog when no picker can
// run (a headless start). The backend checks a typed path as it checks a picked one.
async function chooseRepositoryFolder(prompt: WorkspaceListOptions["prompt"]): Promise<string | null> {
  try {
    return await chooseFolder();
  } catch (error) {
    if (!NO_PICKER.includes(errorText(error))) throw error;
    return prompt({
      title: "Add repository",
      message: "No folder picker can open here. Enter the full path of the repository's folder.",
      label: "Repository path",
      placeholder: "/home/you/projects/app or ~/projects/app",
      okLabel: "Add",
    });
  }
}

export function useWorkspaceList(options: WorkspaceListOptions): WorkspaceList {
  const { addDebugEntry, confirm, prompt } = options;
  const analytics = useAnalytics();
  const [workspaces, setWorkspaces] = useState<WorkspaceInfo[]>([]);
  // The workspace open before a reload opens again (once the list shows it still exists).
  const [activeWorkspaceId, setActiveWorkspaceId] = useState<string | null>(() => readStorage(ACTIVE_WORKSPACE_KEY));
  useEffect(() => writeStorage(ACTIVE_WORKSPACE_KEY, activeWorkspaceId), [activeWorkspaceId]);
  const [hasLoaded, setHasLoaded] = useState(false);
  const latest = useRef({ workspaces, codexBin: options.codexBin });
  latest.current = { workspaces, codexBin: options.codexBin };

  const report = useCallback(
    async <T,>(label: string, payload: unknown, action: () => Promise<T>): Promise<T> => {
      addDebugEntry({ id: debugEntryId("client", label), timestamp: Date.now(), source: "client", label, payload });
      try {
        return await action();
      } catch (error) {
        const failed = `${label} error`;
        addDebugEntry({ id: debugEntryId("error", failed), timestamp: Date.now(), source: "error", label: failed, payload: errorText(error) });
        throw error;
      }
    },
    [addDebugEntry],
  );

  const refreshWorkspaces = useCallback(async () => {
    try {
      const answer = await listWorkspaces();
      const list = Array.isArray(answer) ? answer : [];
      setWorkspaces((current) => mergeWorkspaceList(current, list));
      setActiveWorkspaceId((active) => (active && !list.some((workspace) => workspace.id === active) ? null : active));
      setHasLoaded(true);
      return list;
    } catch (error) {
      console.error("Failed to load workspaces", error);
      setHasLoaded(true);
      throw error;
    }
  }, []);

  useEffect(() => {
    refreshWorkspaces().catch(() => undefined);
  }, [refreshWorkspaces]);

  const addWorkspace = useCallback(
    () =>
      report("workspace/add", undefined, async () => {
        const path = await chooseRepositoryFolder(prompt);
        if (!path) return null;
        const added = await addWorkspaceCommand(path, latest.current.codexBin, "");
        const list = await refreshWorkspaces();
        trackProjectOpened(analytics, list.length);
        return list.find((workspace) => workspace.id === added.id) ?? added;
      }),
    [analytics, prompt, refreshWorkspaces, report],
  );

  const addWorktreeAgent = useCallback(
    async (parent: WorkspaceInfo, branch: string, addOptions: { select?: boolean; updateList?: boolean } = {}) => {
      const trimmed = branch.trim();
      if (!trimmed) return null;
      return report("worktree/add", { parentId: parent.id, branch: trimmed }, async () => {
        const created = await addWorktree(parent.id, trimmed);
        if (addOptions.updateList !== false) setWorkspaces((current) => [...current.filter((workspace) => workspace.id !== created.id), created]);
        if (addOptions.select !== false) setActiveWorkspaceId(created.id);
        trackWorktreeCreated(analytics, parent.name);
        toast.success("Branch created", { description: created.worktree?.branch || trimmed });
        return created;
      });
    },
    [analytics, report],
  );

  const updateWorkspaceSettings = useCallback(
    (id: string, settings: WorkspaceSettings) =>
      report("workspace/settings", { id, settings }, async () => {
        const previous = latest.current.workspaces.find((workspace) => workspace.id === id);
        const replace = (record: WorkspaceInfo) =>
          setWorkspaces((current) => current.map((workspace) => (workspace.id === id ? record : workspace)));
        if (previous) replace({ ...previous, settings });
        try {
          const updated = await updateSettingsCommand(id, settings);
          replace(updated);
          return updated;
        } catch (error) {
          if (previous) replace(previous);
          throw error;
        }
      }),
    [report],
  );

  const { removeWorkspace, removeWorktree } = useWorkspaceRemovals({ report, latest, confirm, setWorkspaces, setActiveWorkspaceId });

  const renameWorktree = useCallback(
    async (id: string, branch: string) => {
      const trimmed = branch.trim();
      if (!trimmed) return null;
      return report("worktree/rename", { id, branch: trimmed }, async () => {
        const renamed = await renameWorktreeCommand(id, trimmed);
        setWorkspaces((current) => current.map((entry) => (entry.id === id ? renamed : entry)));
        return renamed;
      });
    },
    [report],
  );

  const activeWorkspace = useMemo(
    () => workspaces.find((workspace) => workspace.id === activeWorkspaceId) ?? null,
    [workspaces, activeWorkspaceId],
  );

  return useMemo(
    () => ({
      workspaces,
      activeWorkspaceId,
      activeWorkspace,
      hasLoaded,
      refreshWorkspaces,
      addWorkspace,
      addWorktreeAgent,
      updateWorkspaceSettings,
      removeWorkspace,
      removeWorktree,
      renameWorktree,
      setActiveWorkspaceId,
    }),
    [workspaces, activeWorkspaceId, activeWorkspace, hasLoaded, refreshWorkspaces, addWorkspace, addWorktreeAgent, updateWorkspaceSettings, removeWorkspace, removeWorktree, renameWorktree],
  );
}
