// The raise flow: commit the branch's tracked changes, push, and open the pull request or push new
// commits to the open one. Each step is shown in the reporting thread under a fixed id and, for a task's
// branch, written as the repository row's automation status. Untracked files are never added unless the
// user chose them: they are listed instead. A failure after the push says so, and the creation alone can
// be asked for again (`createOnly`).
import {
  commitGit,
  createPullRequestWithDetails,
  dbTaskRepoUpdateAutomation,
  generateCommitMessage,
  generatePullRequestDetails,
  getGitLog,
  getGitStatus,
  getPullRequestReadiness,
  getWorkspacePullRequest,
  pushGit,
  stageGitFile,
} from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { BranchPullRequestInfo } from "../../bridge/types";
import { toast } from "../../services/toaster";
import type { WorkStep } from "../threads";
import { commitMessageFrom, hasPullRequest, prefillFromSubjects, pullRequestToastDescription, splitChanges, toastErrorDescription } from "./pullRequestModel";

export interface PullRequestTexts {
  title: string;
  description: string;
}

export interface RaiseContext {
  workspaceId: string;
  // The task's ids, when the branch belongs to a task: its automation status is written then.
  taskId?: string | null;
  repoId?: string | null;
  // The thread the steps and the error go to; none shows them nowhere but the caller's view.
  reportThreadId?: string | null;
  reportWorkStep: (threadId: string, step: WorkStep) => void;
  addErrorMessage: (threadId: string, text: string) => void;
  isActive: () => boolean;
  refreshGit: () => void;
  setRecord: (workspaceId: string, record: BranchPullRequestInfo | null) => void;
  bumpCommentWatch: () => void;
  // Whether the account service may be asked for texts; without it the user's own texts are used.
  accountTexts: boolean;
}

export interface RaiseRequest {
  // The user's commit message; else a generated one, else "Work in progress".
  commitMessage?: string | null;
  // Untracked files the user chose to add to the commit.
  addUntracked?: string[];
  // The user's title and description; else generated ones, else `askTexts` (null: not opened).
  texts?: PullRequestTexts | null;
  askTexts?: (prefill: PullRequestTexts) => Promise<PullRequestTexts | null>;
  // Only `gh pr create` again, after a push that succeeded.
  createOnly?: boolean;
}

export type RaiseOutcome =
  | { kind: "created"; record: BranchPullRequestInfo }
  | { kind: "updated"; prNumber: number }
  | { kind: "unchanged" } // an open pull request with nothing new to push
  | { kind: "nothing"; noBase?: string | null } // nothing to ship (or no base branch to tell, and why)
  | { kind: "notOpened" }; // pushed, but no title was given

// A failure of the flow; `pushed` tells whether the branch reached the remote before it.
export class RaiseError extends Error {
  constructor(
    message: string,
    readonly pushed: boolean,
  ) {
    super(message);
  }
}

// Title and description from the branch's commit subjects (the commits ahead of its upstream), else from
// its name: older commits may belong to the base branch and never name this work.
export async function prefillTexts(workspaceId: string, branchName: string): Promise<PullRequestTexts> {
  try {
    const log = await getGitLog(workspaceId, 40);
    return prefillFromSubjects((log.aheadEntries ?? []).map((entry) => entry.summary), branchName);
  } catch {
    return prefillFromSubjects([], branchName);
  }
}

export async function raisePullRequest(context: RaiseContext, request: RaiseRequest = {}): Promise<RaiseOutcome> {
  const { workspaceId, reportThreadId } = context;
  const step = (id: string, text: string, state: WorkStep["state"], detail?: string) => {
    if (reportThreadId) context.reportWorkStep(reportThreadId, { id, text, state, detail });
  };
  const automation = (automationStatus: string, fields: { prNumber?: number | null; prUrl?: string | null; prStatus?: string | null; lastError?: string } = {}) => {
    if (!context.taskId || !context.repoId) return;
    void dbTaskRepoUpdateAutomation({ taskId: context.taskId, repoId: context.repoId, automationStatus, ...fields }).catch(() => undefined);
  };
  const refreshIfActive = () => {
    if (context.isActive()) context.refreshGit();
  };
  let pushed = Boolean(request.createOnly);

  async function commitChanges() {
    const status = await getGitStatus(workspaceId);
    const changes = splitChanges(status);
    const chosen = new Set(request.addUntracked ?? []);
    const added = changes.untracked.filter((path) => chosen.has(path));
    const leftOut = changes.untracked.filter((path) => !chosen.has(path));
    if (leftOut.length > 0) {
      step("pr-untracked", `left out ${leftOut.length} untracked ${leftOut.length === 1 ? "file" : "files"}`, "done", leftOut.join(", "));
    }
    const toStage = [...changes.trackedUnstaged, ...added];
    if (changes.staged.length === 0 && toStage.length === 0) return;
    automation("committing");
    step("pr-commit", "committing changes...", "loading");
    for (const path of toStage) await stageGitFile(workspaceId, path);
    let message = request.commitMessage?.trim() ?? "";
    if (!message && context.accountTexts) message = await generateCommitMessage(workspaceId).catch(() => "");
    message = commitMessageFrom(message);
    const sha = await commitGit(workspaceId, message);
    step("pr-commit", message, "done", typeof sha === "string" ? sha.slice(0, 7) : undefined);
    refreshIfActive();
  }

  async function pushStep(id: string, loading: string, done: string) {
    automation("pushing");
    step(id, loading, "loading");
    await pushGit(workspaceId);
    pushed = true;
    step(id, done, "done");
  }

  async function textsFor(): Promise<PullRequestTexts | null> {
    if (request.texts) return request.texts;
    step("pr-details", "writing pull request description...", "loading");
    const generated = context.accountTexts ? await generatePullRequestDetails(workspaceId, reportThreadId ?? null).catch(() => null) : null;
    if (generated?.title?.trim()) {
      step("pr-details", "wrote pull request description", "done", generated.description?.trim() || undefined);
      return { title: generated.title, description: generated.description ?? "" };
    }
    // Without the account service the user writes them.
    const status = await getGitStatus(workspaceId).catch(() => null);
    const asked = request.askTexts ? await request.askTexts(await prefillTexts(workspaceId, status?.branchName ?? "")) : null;
    if (!asked?.title.trim()) {
      step("pr-details", "pull request not opened: no title given", "done");
      return null;
    }
    step("pr-details", "wrote pull request description", "done", asked.description.trim() || undefined);
    return asked;
  }

  async function create(): Promise<RaiseOutcome> {
    if (!request.createOnly) {
      const readiness = await getPullRequestReadiness(workspaceId);
      if (!readiness.hasShippableCommits) return { kind: "nothing", noBase: readiness.noBase ?? null };
      await pushStep("pr-push", "pushing changes...", "pushed changes");
    }
    const texts = await textsFor();
    if (!texts) {
      automation("idle");
      return { kind: "notOpened" };
    }
    step("pr-create", "opening a pull request...", "loading");
    const record = await createPullRequestWithDetails(workspaceId, texts.title.trim(), texts.description.trim());
    step("pr-create", record.prNumber != null ? `opened pull request #${record.prNumber}` : "opened a pull request", "done");
    automation("pr_created", { prNumber: record.prNumber, prUrl: record.prUrl, prStatus: record.prStatus });
    context.setRecord(workspaceId, record);
    refreshIfActive();
    toast.success("Pull request created", { description: pullRequestToastDescription(record) });
    context.bumpCommentWatch();
    return { kind: "created", record };
  }

  async function update(prNumber: number): Promise<RaiseOutcome> {
    const readiness = await getPullRequestReadiness(workspaceId);
    if (!readiness.needsPush) {
      context.bumpCommentWatch();
      return { kind: "unchanged" };
    }
    await pushStep(`pr-update-${Date.now()}`, "pushing new commits...", `pushed new commits to PR #${prNumber}`);
    automation("idle");
    refreshIfActive();
    context.bumpCommentWatch();
    return { kind: "updated", prNumber };
  }

  try {
    if (request.createOnly) return await create();
    await commitChanges();
    const existing = await getWorkspacePullRequest(workspaceId);
    return hasPullRequest(existing) ? await update(existing.prNumber!) : await create();
  } catch (error) {
    const text = errorText(error) || "Something went wrong.";
    automation("error", { lastError: text });
    if (reportThreadId) context.addErrorMessage(reportThreadId, `Couldn't open a pull request: ${text}`);
    toast.error("Couldn't create pull request", { description: toastErrorDescription(text), duration: 6000 });
    throw new RaiseError(text, pushed);
  }
}
