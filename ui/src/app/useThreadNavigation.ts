// Choosing a thread or a sidebar row: a thread of the other agent first moves its workspace to that agent;
// a worktree row opens the workspace's active thread, else its first thread, else the branch's stored
// session, else the workspace alone.
import { useCallback } from "react";
import { errorText } from "../bridge/errors";
import type { WorkspaceInfo } from "../bridge/types";
import { familyOfThread } from "../features/composer";
import type { WorkspaceList } from "../features/sidebar";
import { readBranchHistory, sessionIdsFromBranchHistory, useThreadActions } from "../features/threads";
import type { CenterMode } from "./workbenchFrame";

export function useThreadNavigation({
  workspaces,
  centerMode,
  closeSettings,
  selectWorkspace,
}: {
  workspaces: WorkspaceList;
  centerMode: CenterMode;
  closeSettings: () => void;
  selectWorkspace: (id: string) => void;
}) {
  const threads = useThreadActions();

  // A thread of the other agent first moves the workspace to that agent; then it becomes active.
  const selectThread = useCallback(
    async (workspaceId: string, threadId: string) => {
      closeSettings();
      const workspace = workspaces.workspaces.find((entry) => entry.id === workspaceId);
      if (!workspace) return;
      if (workspaceId !== workspaces.activeWorkspaceId || centerMode === "chat") selectWorkspace(workspaceId);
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
    [closeSettings, workspaces, centerMode, selectWorkspace, threads],
  );

  // A worktree row: the workspace's active thread, else its first thread, else the branch's stored session.
  const activateRow = useCallback(
    async (workspace: WorkspaceInfo) => {
      closeSettings();
      const state = threads.latest();
      if (state.sessionStartingByWorkspace[workspace.id]) return selectWorkspace(workspace.id);
      let threadId: string | null = state.activeThreadIdByWorkspace[workspace.id] ?? state.threadsByWorkspace[workspace.id]?.[0]?.id ?? null;
      if (!threadId) {
        try {
          // The thread layer reads the same answer as the workspace becomes active.
          const answer = await readBranchHistory(workspace.id, true);
          const { activeSessionId, ids } = sessionIdsFromBranchHistory(answer);
          const rawSessions = Array.isArray(answer?.sessions) ? (answer.sessions as Array<{ id?: unknown; isActive?: unknown }>) : [];
          const flagged = rawSessions.find((session) => session?.isActive === true)?.id;
          if (ids.length > 0) {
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

  return { selectThread, activateRow };
}
