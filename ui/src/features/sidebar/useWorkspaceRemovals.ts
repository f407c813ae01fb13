// Removing a repository (its folder stays; the worktrees made for it are deleted with their folders) and
// archiving a worktree (its folder is deleted): each asks first and says what would be lost.
import { useCallback, type Dispatch, type RefObject, type SetStateAction } from "react";
import { checkWorktreeRemoval, removeWorkspace as removeWorkspaceCommand, removeWorktree as removeWorktreeCommand } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import type { ConfirmOptions } from "../../components/AppDialog";
import { toast } from "../../services/toaster";
import { removalWarning } from "./sidebarModel";

// The removal's confirmation text. When the check itself fails (a folder git cannot read), the user is told so
// and may still remove it, knowing that whatever the folder holds goes with it.
async function checkedRemovalWarning(id: string, what: string): Promise<{ loses: boolean; text: string }> {
  try {
    return removalWarning(what, await checkWorktreeRemoval(id));
  } catch (error) {
    return { loses: true, text: `${what} Its folder could not be checked for uncommitted work (${errorText(error)}); anything in it will be permanently deleted.` };
  }
}

export function useWorkspaceRemovals({
  report,
  latest,
  confirm,
  setWorkspaces,
  setActiveWorkspaceId,
}: {
  report: <T>(label: string, payload: unknown, action: () => Promise<T>) => Promise<T>;
  latest: RefObject<{ workspaces: WorkspaceInfo[] }>;
  confirm: (options: ConfirmOptions) => Promise<boolean>;
  setWorkspaces: Dispatch<SetStateAction<WorkspaceInfo[]>>;
  setActiveWorkspaceId: Dispatch<SetStateAction<string | null>>;
}) {
  const removeWorkspace = useCallback(
    (id: string) =>
      report("workspace/remove", { id }, async () => {
        const workspace = latest.current.workspaces.find((entry) => entry.id === id);
        // The repository's own folder stays; its worktrees' folders are deleted, with whatever they hold.
        const name = workspace?.name || "this repository";
        const stays = workspace?.path ? `Its folder ${workspace.path} stays on disk; the worktrees made for it are deleted with their folders.` : "Its folder stays on disk.";
        const warning = await checkedRemovalWarning(id, `Remove "${name}" from Korvanth? ${stays}`);
        const ok = await confirm({
          title: "Remove repository",
          message: warning.text,
          okLabel: warning.loses ? "Remove and lose changes" : "Remove",
          cancelLabel: "Cancel",
          destructive: true,
        });
        if (!ok) return false;
        await removeWorkspaceCommand(id, warning.loses);
        const gone = (entry: WorkspaceInfo) => entry.id === id || entry.parentId === id;
        const goneIds = new Set(latest.current.workspaces.filter(gone).map((entry) => entry.id));
        setWorkspaces((current) => current.filter((entry) => !gone(entry)));
        setActiveWorkspaceId((active) => (active && (active === id || goneIds.has(active)) ? null : active));
        return true;
      }),
    [confirm, report],
  );

  const removeWorktree = useCallback(
    (id: string) =>
      report("worktree/remove", { id }, async () => {
        const workspace = latest.current.workspaces.find((entry) => entry.id === id);
        if (workspace?.worktree?.isPrimary) return false;
        const branch = workspace?.worktree?.branch?.trim() || workspace?.name || "this branch";
        // Archiving deletes the worktree's folder: say what that loses before the user agrees to it.
        const warning = await checkedRemovalWarning(id, `Archive "${branch}"? It will be removed from your sidebar and its folder deleted.`);
        const ok = await confirm({
          title: "Archive branch",
          message: warning.text,
          okLabel: warning.loses ? "Archive and lose changes" : "Archive",
          cancelLabel: "Cancel",
          destructive: true,
        });
        if (!ok) return false;
        await removeWorktreeCommand(id, warning.loses);
        setWorkspaces((current) => current.filter((entry) => entry.id !== id));
        setActiveWorkspaceId((active) => (active === id ? null : active));
        toast.success("Branch archived", { description: branch });
        return true;
      }),
    [confirm, report],
  );

  return { removeWorkspace, removeWorktree };
}
