// The pull-request comment watcher, through the page's polling loop: every 30 s (and at once when asked,
// after a pull request was raised) each task branch with Handoff on and no supervisor call under way is
// looked at (commentWatch.ts). Comments held back for the user are kept here, to be sent to the agent or
// dismissed.
import { useCallback, useRef, useState, type RefObject } from "react";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { usePoll } from "../../lib/polling";
import type { ThreadActions } from "../threads";
import { checkPullRequestComments } from "./commentWatch";
import { commentsMessage, type PrComment } from "./supervisorModel";
import type { InFlight } from "./supervisorState";
import { lookUpTask } from "./taskLookup";

export const COMMENT_WATCH_INTERVAL_MS = 30_000;

export function useCommentWatcher(
  latest: RefObject<{ threads: ThreadActions; workspaces: WorkspaceInfo[]; selectWorkspace: (workspaceId: string) => void }>,
  insideProgram: boolean,
  { inFlightRef }: InFlight,
  isHandoffEnabled: (workspaceId: string) => boolean,
) {
  const [heldComments, setHeldComments] = useState<Record<string, PrComment[]>>({});
  const checking = useRef(new Set<string>());
  const hold = useCallback(
    (workspaceId: string, held: PrComment[]) =>
      setHeldComments((current) => {
        const known = new Set((current[workspaceId] ?? []).map((comment) => comment.id));
        return { ...current, [workspaceId]: [...(current[workspaceId] ?? []), ...held.filter((comment) => !known.has(comment.id))] };
      }),
    [],
  );

  const watchRun = useCallback(async () => {
    for (const workspace of latest.current.workspaces) {
      if (workspace.kind !== "worktree") continue;
      if (checking.current.has(workspace.id) || inFlightRef.current.has(workspace.id) || !isHandoffEnabled(workspace.id)) continue;
      checking.current.add(workspace.id);
      try {
        await checkPullRequestComments(workspace, { threads: latest.current.threads, selectWorkspace: latest.current.selectWorkspace, hold });
      } catch (error) {
        console.warn("[task-supervisor] PR comment watch failed", errorText(error));
      } finally {
        checking.current.delete(workspace.id);
      }
    }
  }, [latest, hold, inFlightRef, isHandoffEnabled]);

  const bumpCommentWatch = usePoll(watchRun, { intervalMs: COMMENT_WATCH_INTERVAL_MS, active: insideProgram });

  const heldRef = useRef(heldComments);
  heldRef.current = heldComments;
  const dismissHeldComment = useCallback(
    (workspaceId: string, commentId: number) =>
      setHeldComments((current) => ({ ...current, [workspaceId]: (current[workspaceId] ?? []).filter((comment) => comment.id !== commentId) })),
    [],
  );
  // The user sends a held-back comment to the workspace's thread.
  const sendHeldComment = useCallback(async (workspaceId: string, commentId: number) => {
    const { threads, workspaces } = latest.current;
    const workspace = workspaces.find((entry) => entry.id === workspaceId);
    const comment = heldRef.current[workspaceId]?.find((entry) => entry.id === commentId);
    if (!workspace || !comment) return;
    const task = await lookUpTask(workspaceId);
    const threadId = task?.repo?.sessionId ?? threads.latest().activeThreadIdByWorkspace[workspaceId];
    if (!threadId) throw new Error("This branch has no thread to send the comment to.");
    const sent = await threads.sendUserMessageToThread(workspace, threadId, commentsMessage([{ path: comment.path, line: comment.line, body: comment.body.trim() }]), [], {
      skipPromptExpansion: true,
    });
    if (sent) dismissHeldComment(workspaceId, commentId);
  }, [latest, dismissHeldComment]);

  return {
    heldComments,
    sendHeldComment,
    dismissHeldComment,
    bumpCommentWatch,
  };
}
