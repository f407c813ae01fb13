// One look at a task branch's pull-request comments: new comments of authors who can write to the repository
// go to the supervisor's review and the actionable ones to the agent, once; a failed review leaves them
// unseen, so the next look tries again. Comments of anyone else are held back for the user.
import { getGithubPullRequestComments, getWorkspacePullRequest, taskSupervisorReviewComments } from "../../bridge/commands";
import type { WorkspaceInfo } from "../../bridge/types";
import { statusOf, type ThreadActions } from "../threads";
import { commentsMessage, isTrustedComment, plural, readSeen, writeSeen, type PrComment } from "./supervisorModel";
import { lookUpTask } from "./taskLookup";
import { pageStorage } from "../../lib/storage";

export interface CommentCheckContext {
  threads: ThreadActions;
  selectWorkspace: (workspaceId: string) => void;
  // Keeps comments of authors without write access for the Checklist tab.
  hold: (workspaceId: string, comments: PrComment[]) => void;
}

export async function checkPullRequestComments(workspace: WorkspaceInfo, context: CommentCheckContext): Promise<void> {
    const { threads } = context;
    const task = await lookUpTask(workspace.id);
    if (!task?.repo || !task.handoff) return;
    let prNumber = task.repo.prNumber;
    if (prNumber == null) prNumber = (await getWorkspacePullRequest(workspace.id).catch(() => null))?.prNumber ?? null;
    if (prNumber == null) return;
    const threadId = task.repo.sessionId ?? threads.latest().activeThreadIdByWorkspace[workspace.id] ?? null;
    if (!threadId || statusOf(threads.latest(), threadId).isProcessing) return;
    const fetched = ((await getGithubPullRequestComments(workspace.id, prNumber)) ?? []) as unknown as PrComment[];
    const seen = readSeen(pageStorage, workspace.id, prNumber);
    const fresh = fetched.filter((comment) => comment.body?.trim() && !seen.has(comment.id));
    if (fresh.length === 0) {
      for (const comment of fetched) seen.add(comment.id);
      writeSeen(pageStorage, workspace.id, prNumber, seen);
      return;
    }
    // Comments of authors without write access are held back for the user.
    const held = fresh.filter((comment) => !isTrustedComment(comment));
    const trusted = fresh.filter(isTrustedComment);
    if (held.length > 0) {
      context.hold(workspace.id, held);
      threads.reportWorkStep(threadId, {
        id: `pr-comments-held-${Date.now()}`,
        text: `held back ${plural(held.length, "a PR comment", "PR comments")} from people without write access (see Checks)`,
        state: "done",
      });
    }
    if (trusted.length === 0) {
      for (const comment of held) seen.add(comment.id);
      writeSeen(pageStorage, workspace.id, prNumber, seen);
      return;
    }
    context.selectWorkspace(workspace.id);
    const reviewId = `pr-comments-review-${Date.now()}`;
    const count = trusted.length;
    threads.reportWorkStep(threadId, { id: reviewId, text: `${plural(count, "new PR comment", "new PR comments")} — reviewing...`, state: "loading" });
    let answered: Array<{ path?: string; line?: number; body: string }>;
    try {
      const answer = await taskSupervisorReviewComments(
        task.repo.repoId,
        task.taskId,
        trusted.map((comment) => ({ path: comment.path?.trim() ?? "", line: comment.line ?? 0, body: comment.body.trim() })),
      );
      answered = ((answer?.comments ?? []) as Array<{ path?: string; line?: number; body?: string }>)
        .filter((comment) => typeof comment.body === "string" && comment.body.trim())
        .map((comment) => ({ path: comment.path, line: comment.line, body: comment.body!.trim() }));
    } catch (error) {
      threads.reportWorkStep(threadId, { id: reviewId, text: "PR comment review failed — will retry", state: "error" });
      throw error;
    }
    for (const comment of [...trusted, ...held]) seen.add(comment.id);
    writeSeen(pageStorage, workspace.id, prNumber, seen);
    if (answered.length === 0) {
      threads.reportWorkStep(threadId, { id: reviewId, text: `${plural(count, "new PR comment", "new PR comments")} — nothing to resolve`, state: "done" });
      return;
    }
    const message = commentsMessage(answered);
    if (!message) {
      threads.reportWorkStep(threadId, { id: reviewId, text: "new PR comments — nothing to send", state: "done" });
      return;
    }
    const n = answered.length;
    threads.reportWorkStep(threadId, { id: reviewId, text: n === 1 ? "reviewed PR comment" : `reviewed ${n} PR comments`, state: "done" });
    const sendId = `pr-comments-send-${Date.now()}`;
    threads.reportWorkStep(threadId, { id: sendId, text: n === 1 ? "sending PR comment to coding agent..." : `sending ${n} PR comments to coding agent...`, state: "loading" });
    context.selectWorkspace(workspace.id);
    threads.reportWorkStep(threadId, { id: sendId, text: n === 1 ? "sent actionable PR comment to coding agent" : `sent ${n} actionable PR comments to coding agent`, state: "done" });
    const sent = await threads.sendUserMessageToThread(workspace, threadId, message, [], { skipPromptExpansion: true });
    if (!sent) threads.reportWorkStep(threadId, { id: sendId, text: "failed to send PR comments to coding agent", state: "error" });
}
