// The home composer's send: one message becomes a piece of work. A task row, a branch name and title
// (from the account service when it answers, else from the message itself), a fresh worktree, an agent
// thread in it and the message sent there. The message shows at once in a placeholder thread of the
// repository; every step is reported into that thread, and a failure marks the task failed and says why.
import { useCallback, useRef } from "react";
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import type { LocalFamily } from "../composer";
import { pendingWork, refreshTaskTitles } from "../sidebar";
import type { ThreadActions } from "../threads";
import { branchSlug, taskTitleFromText, uniqueBranchName } from "./newTask";

// A progress step stays on screen at least this long, so that a fast answer does not flicker past.
export const MIN_STEP_MS = 550;

export interface HomeSendInputs {
  repository: WorkspaceInfo | null;
  // Every workspace: the branches its worktrees hold count as taken (git's branch list leaves them out).
  workspaces: WorkspaceInfo[];
  threads: ThreadActions;
  // Whether the account service can be asked for the branch name and title (its address set and a session
  // held); in local mode nothing is sent and the message names the work.
  accountTexts: boolean;
  family: LocalFamily;
  model: string | null;
  planMode: boolean;
  handoff: boolean;
  // The task is linked to its worktree: the worktree's Handoff becomes the task's, and the home flag resets.
  taskLinked: (workspaceId: string, handoff: boolean) => void;
  resetHomeHandoff: () => void;
  addRepository: () => Promise<void> | void;
  selectWorkspace: (id: string) => void;
  showAgentTab: () => void;
  focusComposer: () => void;
  addWorktree: (parent: WorkspaceInfo, branch: string, options: { select: boolean }) => Promise<WorkspaceInfo | null>;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  setPlanMode: (threadId: string, on: boolean) => void;
  addDebugEntry: (entry: DebugEntry) => void;
}

async function atLeast<T>(ms: number, work: Promise<T>): Promise<T> {
  const [value] = await Promise.all([work, new Promise((resolve) => setTimeout(resolve, ms))]);
  return value;
}

// The branch and title: the service's (which the backend has checked with git), else a slug of the message
// made unique among the repository's branches.
async function branchAndTitle(
  repository: WorkspaceInfo,
  held: string[],
  text: string,
  title: string,
  accountTexts: boolean,
): Promise<{ branch: string; title: string }> {
  if (accountTexts) {
    try {
      const answer = await commands.generateBranchTask(text);
      const branch = answer.branchName?.trim() ?? "";
      if (branch) return { branch, title: answer.taskTitle?.trim() || title };
    } catch {
      // The account service failed: the message names the work.
    }
  }
  let taken = held;
  try {
    const listed = await commands.listGitBranches(repository.id);
    taken = [...held, ...(listed?.branches ?? []).map((branch) => branch.name)];
  } catch {
    // The backend makes the name unique as well.
  }
  return { branch: uniqueBranchName(branchSlug(text), taken), title };
}

export function useHomeSend(inputs: HomeSendInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;

  return useCallback(async (rawText: string, images: string[]): Promise<boolean> => {
    const now = latest.current;
    const text = rawText.trim();
    if (!text && images.length === 0) return false;
    const repository = now.repository;
    if (!repository) {
      await now.addRepository();
      return false;
    }
    const { threads } = now;
    const debug = (source: DebugEntry["source"], label: string, payload: unknown) =>
      now.addDebugEntry({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
    const uuid = crypto.randomUUID();
    const pendingThreadId = `pending-${uuid}`;
    let title = text ? taskTitleFromText(text) : "Untitled work";
    // The agent of the model chosen on the home page (the repository's own agent unless another was chosen).
    const family = now.family;
    const { model, planMode, handoff } = now;

    debug("client", "home/send", { repositoryId: repository.id, family, model });
    threads.beginPendingWorkThread({ workspaceId: repository.id, threadId: pendingThreadId, text, images, taskTitle: title });
    now.selectWorkspace(repository.id);
    now.showAgentTab();
    pendingWork.upsert({ id: uuid, label: title });
    threads.reportWorkStep(pendingThreadId, { id: "branch", text: "creating a branch...", state: "loading" });

    let taskId: string | null = null;
    let linked = false;
    let chatWorkspaceId = repository.id;
    const failTask = async () => {
      pendingWork.remove(uuid);
      if (!taskId || linked) return;
      await commands.dbTaskUpdateStatus(taskId, "failed").catch(() => undefined);
    };
    try {
      taskId = (await commands.dbTaskCreate({ title, prompt: text, environment: null, repoName: null, handoff })).id;
      const held = now.workspaces.filter((entry) => entry.parentId === repository.id).map((entry) => entry.worktree?.branch ?? "");
      const named = await branchAndTitle(repository, held.filter(Boolean), text, title, now.accountTexts);
      if (named.title !== title) {
        title = named.title;
        pendingWork.update(uuid, { label: title });
        threads.renameThread(repository.id, pendingThreadId, title);
      }

      // One timed step: its answer, or null after the step was reported failed with the reason as its detail.
      const timedStep = async <T,>(id: "branch" | "session", failed: string, work: () => Promise<T | null>): Promise<T | null> => {
        let reason = "";
        const value = await atLeast(
          MIN_STEP_MS,
          work().catch((error) => {
            reason = errorText(error);
            debug("error", `home/${id} error`, reason);
            return null;
          }),
        );
        if (value) return value;
        await failTask();
        threads.reportWorkStep(pendingThreadId, { id, text: failed, state: "error", detail: reason || undefined });
        return null;
      };
      const worktree = await timedStep("branch", "failed to create branch", () => now.addWorktree(repository, named.branch, { select: false }));
      if (!worktree) return true;
      pendingWork.update(uuid, { worktreeId: worktree.id });
      let target = worktree;
      if ((worktree.settings.agentProvider ?? "codex") !== family) target = await now.updateWorkspaceSettings(worktree.id, { ...worktree.settings, agentProvider: family });
      const branch = worktree.worktree?.branch || named.branch;
      threads.reportWorkStep(pendingThreadId, { id: "branch", text: "created a branch", state: "done", branchName: branch });
      threads.reportWorkStep(pendingThreadId, { id: "session", text: "spawning session...", state: "loading", detail: model ?? undefined });

      const threadId = await timedStep("session", "failed to spawn session", () => threads.startThreadForWorkspace(target.id, { activate: false, planMode }));
      if (!threadId) return true;
      threads.reportWorkStep(pendingThreadId, { id: "session", text: "spawn session", state: "done", detail: model ?? undefined });
      threads.adoptPendingWorkThread({ fromWorkspaceId: repository.id, pendingThreadId, toWorkspaceId: target.id, realThreadId: threadId, threadTitle: title });
      chatWorkspaceId = target.id;
      now.selectWorkspace(target.id);

      const branchId = await threads.ensureHistoryBranch(target);
      if (!branchId) {
        await failTask();
        threads.showWorkspaceChatError(target.id, "Failed to link work branch to task.");
        return true;
      }
      await commands.dbTaskAttachPrimaryBranch(taskId, target.id, threadId, branchId);
      linked = true;
      refreshTaskTitles();
      pendingWork.remove(uuid);
      now.taskLinked(target.id, handoff);
      now.resetHomeHandoff();
      if (planMode) now.setPlanMode(threadId, true);

      await threads.sendUserMessageToThread(target, threadId, text, images, { messageAlreadyAdded: true, skipSupervisor: !handoff, planMode });
      now.focusComposer();
      return true;
    } catch (error) {
      await failTask();
      debug("error", "home/send error", errorText(error));
      threads.showWorkspaceChatError(chatWorkspaceId, `Failed to start work: ${errorText(error)}`);
      return true;
    }
  }, []);
}
