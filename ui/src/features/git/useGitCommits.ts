// Commit, commit and push, and push: with the user's message or, when it is empty, a generated one.
// Flags and errors belong to the workspace the action started on; results are applied only while that
// workspace is still active.
import { useCallback, useEffect, useRef, useState } from "react";
import { commitGit, generateCommitMessage, pushGit, stageGitAll } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { GitActionContext } from "./gitActionContext";
import { hasLocalChanges } from "./gitModel";

const NO_MESSAGE = "Could not generate commit message";
// Local mode: no service writes one.
const WRITE_MESSAGE = "Write a commit message: without an account service none is generated.";

export function useGitCommits({ latest, stillActive, debug, refreshAfterCommit }: GitActionContext) {
  const [committing, setCommitting] = useState<ReadonlySet<string>>(new Set());
  const [pushing, setPushing] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<{ commit: string | null; push: string | null }>({ commit: null, push: null });
  // The flags as they are now, for handlers that run before the next render.
  const flags = useRef({ committing: new Set<string>(), pushing: new Set<string>() });

  const workspaceId = latest.current.workspaceId;
  useEffect(() => {
    setErrors({ commit: null, push: null });
  }, [workspaceId]);

  const mark = (kind: "committing" | "pushing", id: string, on: boolean) => {
    const set = new Set(flags.current[kind]);
    if (on) set.add(id);
    else set.delete(id);
    flags.current[kind] = set;
    (kind === "committing" ? setCommitting : setPushing)(set);
  };
  const setError = (id: string, kind: "commit" | "push", text: string | null) => {
    if (stillActive(id)) setErrors((current) => ({ ...current, [kind]: text }));
  };

  const noMessage = () => (latest.current.accountTexts ? NO_MESSAGE : WRITE_MESSAGE);

  // The message to commit with: the user's, else a generated one; null when none could be had.
  const takeMessage = async (id: string): Promise<string | null> => {
    const typed = latest.current.message.trim();
    if (typed) return typed;
    if (!latest.current.accountTexts) return null;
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
        setError(id, "commit", noMessage());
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
        setError(id, "push", noMessage());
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

  return {
    commit,
    commitAndPush,
    push,
    isCommitting: workspaceId !== null && committing.has(workspaceId),
    isPushing: workspaceId !== null && pushing.has(workspaceId),
    commitError: errors.commit,
    pushError: errors.push,
  };
}
