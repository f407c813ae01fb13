// A worktree's task as the store answers it: the task's id and handoff flag, and the repository row of
// the workspace (its repository id, the session steps are reported into and the pull request number).
import { dbTaskGetByWorkspace } from "../../bridge/commands";

export interface TaskRepo {
  repoId: string;
  workspaceId: string | null;
  sessionId: string | null;
  prNumber: number | null;
}

export interface TaskLookup {
  taskId: string;
  handoff: boolean;
  repos: TaskRepo[];
  // The row of the workspace asked about, if any.
  repo: TaskRepo | null;
  lastResponse: unknown;
}

type Json = Record<string, unknown>;
const str = (value: unknown) => (typeof value === "string" && value.trim() ? value.trim() : null);

export function readTaskContext(raw: unknown, workspaceId: string): TaskLookup | null {
  if (!raw || typeof raw !== "object") return null;
  const task = (raw as Json).task as Json | undefined;
  const taskId = str(task?.id);
  if (!task || !taskId) return null;
  const repos: TaskRepo[] = (Array.isArray((raw as Json).repos) ? ((raw as Json).repos as Json[]) : []).map((row) => ({
    repoId: str(row.repoId) ?? "",
    workspaceId: str(row.workspaceId),
    sessionId: str(row.sessionId),
    prNumber: typeof row.prNumber === "number" ? row.prNumber : null,
  }));
  const supervisorState = task.supervisorState as Json | undefined;
  return {
    taskId,
    handoff: task.handoff !== false,
    repos,
    repo: repos.find((row) => row.workspaceId === workspaceId && row.repoId) ?? null,
    lastResponse: supervisorState?.lastResponse ?? null,
  };
}

// The task of a workspace; a failed lookup counts as none.
export async function lookUpTask(workspaceId: string): Promise<TaskLookup | null> {
  try {
    return readTaskContext(await dbTaskGetByWorkspace(workspaceId), workspaceId);
  } catch {
    return null;
  }
}
