// The Checklist tab's changes: the user's own checks added, ticked, unticked and removed. Each change is
// the workspace's last answer on screen and in the task's stored supervisor state; an added check is also
// sent to the service.
import { useCallback } from "react";
import { taskSupervisorUserVerifications } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { DebugEntry } from "../../services/debugLog";
import { emptyResponse, userItem, type TurnResponse } from "./supervisorModel";
import type { SupervisorResponses } from "./supervisorState";
import { lookUpTask } from "./taskLookup";

export function useChecklist({ responsesRef, putResponse, writeState }: SupervisorResponses, debug: (source: DebugEntry["source"], label: string, payload?: unknown) => void) {
  const changeChecklist = useCallback(
    async (workspaceId: string, change: (response: TurnResponse) => TurnResponse) => {
      const task = await lookUpTask(workspaceId);
      const current = responsesRef.current[workspaceId] ?? emptyResponse(task?.taskId);
      const next = change(current);
      putResponse(workspaceId, next);
      if (task) void writeState(task.taskId, next);
      return task;
    },
    [putResponse, writeState],
  );

  const addCheck = useCallback(
    (workspaceId: string, description: string) => {
      const item = userItem(description);
      if (!item.description) return;
      void changeChecklist(workspaceId, (response) => ({ ...response, verificationItems: [...response.verificationItems, item] }))
        .then((task) => {
          const repoId = task?.repo?.repoId || task?.repos[0]?.repoId;
          if (task && repoId) void taskSupervisorUserVerifications(repoId, task.taskId, [item.description]).catch(() => undefined);
        })
        .catch((error) => debug("error", "checklist/user-verification error", errorText(error)));
    },
    [changeChecklist, debug],
  );
  const toggleCheck = useCallback(
    (workspaceId: string, id: string) =>
      void changeChecklist(workspaceId, (response) => ({
        ...response,
        verificationItems: response.verificationItems.map((item) =>
          item.id === id && item.source === "user" ? { ...item, status: item.status === "passed" ? "pending" : "passed" } : item,
        ),
      })),
    [changeChecklist],
  );
  const removeCheck = useCallback(
    (workspaceId: string, id: string) =>
      void changeChecklist(workspaceId, (response) => ({
        ...response,
        verificationItems: response.verificationItems.filter((item) => item.id !== id || item.source !== "user"),
      })),
    [changeChecklist],
  );

  return { addCheck, toggleCheck, removeCheck };
}
