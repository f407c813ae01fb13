// What the git panel's controls do: stage, unstage and discard files (a discard asks first and names
// what is lost), commit, commit and push, push. Flags and errors belong to the workspace the action
// started on; results are applied only while that workspace is still active.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  commitGit,
  discardUnstagedGitFile,
  generateCommitMessage,
  pushGit,
  revertGitFile,
  stageGitAll,
  stageGitFile,
  unstageGitFile,
} from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { useAppDialog } from "../../components/AppDialog";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { discardQuestion, hasLocalChanges, type FileAction, type GitStatusView } from "./gitModel";

export interface GitActionInputs {
  workspaceId: string | null;
  status: GitStatusView;
  ahead: number;
  // The message the user wrote or accepted; empty asks for a generated one.
  message: string;
  clearMessage: () => void;
  refreshStatus: () => Promise<void>;
  refreshDiffs: () => Promise<void>;
  refreshLog: () => Promise<void>;
  addDebugEntry?: (entry: DebugEntry) => void;
}

const NO_MESSAGE = "Could not generate commit message";

const FILE_COMMANDS: Record<FileAction, (workspaceId: string, path: string) => Promise<unknown>> = {
  stage: stageGitFile,
  unstage: unstageGitFile,
  discardUnstaged: discardUnstagedGitFile,
  revertStaged: revertGitFile,
};

export function useGitActions(inputs: GitActionInputs) {
  const dialog = useAppDialog();
  const latest = useRef(inputs);
  latest.current = inputs;
  const [committing, setCommitting] = useState<ReadonlySet<string>>(new Set());
  const [pushing, setPushing] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<{ commit: string | null; push: string | null }>({ commit: null, push: null });
  // The flags as they are now, for handlers that run before the next render.
  const flags = useRef({ committing: new Set<string>(), pushing: new Set<string>() });

  useEffect(() => {
    setErrors({ commit: null, push: null });
  }, [inputs.workspaceId]);

  const mark = (kind: "committing" | "pushing", id: string, on: boolean) => {
    const set = new Set(flags.current[kind]);
    if (on) set.add(id);
    else set.delete(id);
    flags.current[kind] = set;
    (kind === "committing" ? setCommitting : setPushing)(set);
  };
  const stillActive = (id: string) => latest.current.workspaceId === id;
  const setError = (id: string, kind: "commit" | "push", text: string | null) => {
    if (stillActive(id)) setErrors((current) => ({ ...current, [kind]: text }));
  };
  const debug = (source: "client" | "error", label: string, payload: unknown) =>
    latest.current.addDebugEntry?.({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
  const refreshFiles = async (id: string) => {
    if (!stillActive(id)) return;
    await latest.current.refreshStatus();
    await latest.current.refreshDiffs();
  };
  const refreshAfterCommit = async (id: string) => {
    if (!stillActive(id)) return;
    await Promise.all([latest.current.refreshStatus(), latest.current.refreshLog()]);
  };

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

  // The message to commit with: the user's, else a generated one; null when none could be had.
  const takeMessage = async (id: string): Promise<string | null> => {
    const typed = latest.current.message.trim();
    if (typed) return typed;
    debug("client", "git/generate-commit-message", { workspaceId: id });
    const generated = (await generateCommitMessage(id)).trim();
    return generated || null;
  };

  // Stages everything first when nothing is staged; otherwise only what is staged is committed.
  const commitWith = async (id: string, message: string) => {
    const { status } = latest.current;
    if (status.stagedFiles.length === 0 && status.unstagedFiles.length > 0) await stageGitAll(id);
    debug("client", "git/commit", { workspaceId: id });
    await commitGit(id, message);
    if (stillActive(id)) latest.current.clearMessage();
  };

  const push = useCallback(async () => {
    const id = latest.current.workspaceId;
    if (!id || flags.current.pushing.has(id)) return;
    mark("pushing", id, true);
    setError(id, "push", null);
    try {
      debug("client", "git/push", { workspaceId: id });
      await pushGit(id);
    } catch (error) {
      debug("error", "git/push error", errorText(error));
      setError(id, "push", errorText(error));
    } finally {
      mark("pushing", id, false);
      await refreshAfterCommit(id);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const commit = useCallback(async () => {
    const id = latest.current.workspaceId;
    if (!id || flags.current.committing.has(id) || flags.current.pushing.has(id) || !hasLocalChanges(latest.current.status)) return;
    mark("committing", id, true);
    setError(id, "commit", null);
    try {
      const message = await takeMessage(id);
      if (message === null) {
        setError(id, "commit", NO_MESSAGE);
        return;
      }
      await commitWith(id, message);
      await refreshAfterCommit(id);
    } catch (error) {
      debug("error", "git/commit error", errorText(error));
      setError(id, "commit", errorText(error));
    } finally {
      mark("committing", id, false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const commitAndPush = useCallback(async () => {
    const id = latest.current.workspaceId;
    if (!id) return;
    if (!hasLocalChanges(latest.current.status)) return push();
    if (flags.current.committing.has(id) || flags.current.pushing.has(id)) return;
    mark("pushing", id, true);
    mark("committing", id, true);
    setErrors({ commit: null, push: null });
    let committed = false;
    try {
      const message = await takeMessage(id);
      if (message === null) {
        setError(id, "push", NO_MESSAGE);
        return;
      }
      await commitWith(id, message);
      committed = true;
      mark("committing", id, false);
      debug("client", "git/push", { workspaceId: id });
      await pushGit(id);
    } catch (error) {
      debug("error", `git/${committed ? "push" : "commit"} error`, errorText(error));
      setError(id, committed ? "push" : "commit", errorText(error));
    } finally {
      mark("committing", id, false);
      mark("pushing", id, false);
      await refreshAfterCommit(id);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [push]);

  const id = inputs.workspaceId;
  return {
    runFileAction,
    discardAll,
    commit,
    commitAndPush,
    push,
    isCommitting: id !== null && committing.has(id),
    isPushing: id !== null && pushing.has(id),
    commitError: errors.commit,
    pushError: errors.push,
  };
}
