// What starts the raise flow: the user's "Create pull request" (through the dialog) and the supervisor's
// "raise_pr" action, asked through the thread layer's events (generated texts, else the dialog asks the
// user for them). Steps go to the reporting
// thread; the resulting record reaches the worktree map the sidebar reads.
import { useCallback, useRef, useState } from "react";
import type { WorkspaceInfo } from "../../bridge/types";
import { useThreadEvent, type PullRequestRaise, type ThreadActions } from "../threads";
import { PullRequestDialog, type PullRequestDialogMode } from "./PullRequestDialog";
import { hasPullRequest } from "./pullRequestModel";
import { raisePullRequest, type PullRequestTexts, type RaiseRequest } from "./raisePullRequest";
import type { PullRequests } from "./usePullRequests";
import { lookUpTask } from "../tasks";

export interface PullRequestFlowInputs {
  activeWorkspace: WorkspaceInfo | null;
  threads: ThreadActions;
  pullRequests: PullRequests;
  refreshGit: () => void;
  bumpCommentWatch: () => void;
  // Whether the account service may be asked for the commit message and the pull request's texts.
  accountTexts: boolean;
}

export function usePullRequestFlow(inputs: PullRequestFlowInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const [mode, setMode] = useState<PullRequestDialogMode | null>(null);
  const [raising, setRaising] = useState<ReadonlySet<string>>(new Set());

  const contextFor = useCallback((workspaceId: string, reportThreadId: string | null, taskId: string | null, repoId: string | null) => {
    const { threads, pullRequests } = latest.current;
    return {
      workspaceId,
      taskId,
      repoId,
      reportThreadId,
      reportWorkStep: threads.reportWorkStep,
      addErrorMessage: threads.addErrorMessage,
      isActive: () => latest.current.activeWorkspace?.id === workspaceId,
      refreshGit: () => latest.current.refreshGit(),
      setRecord: pullRequests.setRecord,
      bumpCommentWatch: () => latest.current.bumpCommentWatch(),
      accountTexts: latest.current.accountTexts,
    };
  }, []);

  const track = useCallback(async <T,>(workspaceId: string, body: () => Promise<T>) => {
    setRaising((current) => new Set([...current, workspaceId]));
    try {
      return await body();
    } finally {
      setRaising((current) => new Set([...current].filter((id) => id !== workspaceId)));
    }
  }, []);

  const askTexts = useCallback(
    (workspaceId: string, prefill: PullRequestTexts) =>
      new Promise<PullRequestTexts | null>((answer) => setMode({ kind: "ask", workspaceId, prefill, answer })),
    [],
  );

  // The supervisor's "raise_pr" for a task's branch.
  const raiseForTask = useCallback(
    (args: PullRequestRaise) =>
      track(args.workspaceId, () =>
        raisePullRequest(contextFor(args.workspaceId, args.reportThreadId, args.taskId, args.repoId), {
          askTexts: (prefill) => askTexts(args.workspaceId, prefill),
        }),
      ),
    [askTexts, contextFor, track],
  );

  useThreadEvent("raisePullRequest", raiseForTask);

  // The user's "Create pull request" on the active workspace.
  const openRaise = useCallback(() => {
    const { activeWorkspace, threads, pullRequests } = latest.current;
    if (!activeWorkspace) return;
    const threadId = threads.latest().activeThreadIdByWorkspace[activeWorkspace.id] ?? null;
    const record = pullRequests.record;
    setMode({ kind: "raise", workspaceId: activeWorkspace.id, threadId, existingNumber: hasPullRequest(record) ? record.prNumber : null });
  }, []);

  const raiseFromDialog = useCallback(
    async (workspaceId: string, threadId: string | null, request: RaiseRequest) => {
      const task = await lookUpTask(workspaceId);
      const reportThreadId = task?.repo?.sessionId ?? threadId;
      return track(workspaceId, () => raisePullRequest(contextFor(workspaceId, reportThreadId, task?.taskId ?? null, task?.repo?.repoId ?? null), request));
    },
    [contextFor, track],
  );

  const dialog = mode && (
    <PullRequestDialog
      key={mode.kind === "raise" ? `raise:${mode.workspaceId}` : `ask:${mode.workspaceId}`}
      mode={mode}
      accountTexts={inputs.accountTexts}
      onClose={() => setMode(null)}
      raise={(request) => (mode.kind === "raise" ? raiseFromDialog(mode.workspaceId, mode.threadId, request) : Promise.reject(new Error("nothing to raise")))}
    />
  );

  return { dialog, openRaise, raising };
}
