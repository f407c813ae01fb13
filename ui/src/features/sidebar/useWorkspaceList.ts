// The page's one model of the workspaces: the list, the active workspace, and the operations that add
// and change workspaces. Each operation writes a debug entry before the call and one on failure.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { addWorkspace as addWorkspaceCommand, addWorktree, listWorkspaces, updateWorkspaceSettings as updateSettingsCommand } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { chooseFolder } from "../../bridge/shell";
import type { WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import { trackProjectOpened, trackWorktreeCreated, useAnalytics } from "../../services/analytics";
import { toast } from "../../services/toaster";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { mergeWorkspaceList } from "./workspaceList";

export interface WorkspaceList {
  workspaces: WorkspaceInfo[];
  activeWorkspaceId: string | null;
  activeWorkspace: WorkspaceInfo | null;
  hasLoaded: boolean;
  refreshWorkspaces: () => Promise<WorkspaceInfo[]>;
  // Folder picker, then add_workspace; null when the picker was cancelled.
  addWorkspace: () => Promise<WorkspaceInfo | null>;
  // A new worktree of `parent` on `branch` (trimmed; null and nothing else when it is empty), listed and made active.
  addWorktreeAgent: (parent: WorkspaceInfo, branch: string) => Promise<WorkspaceInfo | null>;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  setActiveWorkspaceId: (id: string | null) => void;
}

export function useWorkspaceList(options: { codexBin: string | null; addDebugEntry: (entry: DebugEntry) => void }): WorkspaceList {
  const { addDebugEntry } = options;
  const analytics = useAnalytics();
  const [workspaces, setWorkspaces] = useState<WorkspaceInfo[]>([]);
  const [activeWorkspaceId, setActiveWorkspaceId] = useState<string | null>(null);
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
        const path = await chooseFolder();
        if (!path) return null;
        const added = await addWorkspaceCommand(path, latest.current.codexBin, "");
        const list = await refreshWorkspaces();
        trackProjectOpened(analytics, list.length);
        return list.find((workspace) => workspace.id === added.id) ?? added;
      }),
    [analytics, refreshWorkspaces, report],
  );

  const addWorktreeAgent = useCallback(
    async (parent: WorkspaceInfo, branch: string) => {
      const trimmed = branch.trim();
      if (!trimmed) return null;
      return report("worktree/add", { parentId: parent.id, branch: trimmed }, async () => {
        const created = await addWorktree(parent.id, trimmed);
        setWorkspaces((current) => [...current.filter((workspace) => workspace.id !== created.id), created]);
        setActiveWorkspaceId(created.id);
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
      setActiveWorkspaceId,
    }),
    [workspaces, activeWorkspaceId, activeWorkspace, hasLoaded, refreshWorkspaces, addWorkspace, addWorktreeAgent, updateWorkspaceSettings],
  );
}
