// Staging, unstaging and discarding files: one path after another, a discard confirmed first with the files
// it names; status and diffs are read again after each.
import { useCallback } from "react";
import { discardUnstagedGitFile, revertGitFile, stageGitFile, unstageGitFile } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { useAppDialog } from "../../components/AppDialog";
import type { GitActionContext } from "./gitActionContext";
import { discardQuestion, type FileAction } from "./gitModel";

const FILE_COMMANDS: Record<FileAction, (workspaceId: string, path: string) => Promise<unknown>> = {
  stage: stageGitFile,
  unstage: unstageGitFile,
  discardUnstaged: discardUnstagedGitFile,
  revertStaged: revertGitFile,
};

export function useGitFileActions({ latest, stillActive, debug, refreshFiles }: GitActionContext) {
  const dialog = useAppDialog();

  // One path after another; a discard is confirmed first. Status and diffs are read again after each.
  const runFileAction = useCallback(
    async (action: FileAction, paths: string[]) => {
      const id = latest.current.workspaceId;
      if (!id || paths.length === 0) return;
      if (action === "discardUnstaged" || action === "revertStaged") {
        const question = discardQuestion(action, paths);
        const ok = await dialog.confirm({ ...question, okLabel: "Discard", destructive: true });
        if (!ok) return;
      }
      for (const path of paths) {
        debug("client", `git/${action}`, { workspaceId: id, path });
        try {
          await FILE_COMMANDS[action](id, path);
        } catch (error) {
          debug("error", `git/${action} error`, errorText(error));
          if (stillActive(id)) {
            await refreshFiles(id);
            await dialog.alert({ title: "Git action failed", message: errorText(error) });
          }
          return;
        }
        await refreshFiles(id);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [dialog],
  );

  // Every unstaged change, after a confirmation that names the files.
  const discardAll = useCallback(async () => {
    const id = latest.current.workspaceId;
    const paths = latest.current.status.unstagedFiles.map((file) => file.path);
    if (!id || paths.length === 0) return;
    const ok = await dialog.confirm({ ...discardQuestion("discardAll", paths), okLabel: "Discard", destructive: true });
    if (!ok) return;
    try {
      for (const path of paths) {
        debug("client", "git/discardUnstaged", { workspaceId: id, path });
        await discardUnstagedGitFile(id, path);
      }
    } catch (error) {
      debug("error", "git/discardUnstaged error", errorText(error));
      if (stillActive(id)) await dialog.alert({ title: "Discard failed", message: errorText(error) });
    } finally {
      await refreshFiles(id);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dialog]);

  return { runFileAction, discardAll };
}
