// What the supervisor keeps per workspace, for the views and for its handlers (which read the newest
// values through refs): the last answer with its checklist (also written to the task's stored supervisor
// state), the workspaces with a supervisor call under way, and the handoff flags.
import { useCallback, useEffect, useRef, useState } from "react";
import { dbTaskGetSupervisorState, dbTaskUpdateHandoff, dbTaskUpdateSupervisorState } from "../../bridge/commands";
import type { WorkspaceInfo } from "../../bridge/types";
import { mergeChecklist, readTurnResponse, type TurnResponse } from "./supervisorModel";
import { lookUpTask } from "./taskLookup";

export type SupervisorResponses = ReturnType<typeof useSupervisorResponses>;

export function useSupervisorResponses() {
  const [lastResponses, setLastResponses] = useState<Record<string, TurnResponse>>({});
  const responsesRef = useRef(lastResponses);
  responsesRef.current = lastResponses;

  // The workspace's last answer, on screen and for the handlers.
  const putResponse = useCallback((workspaceId: string, response: TurnResponse) => {
    responsesRef.current = { ...responsesRef.current, [workspaceId]: response };
    setLastResponses(responsesRef.current);
  }, []);

  // The supervisor state written again after a change of the last answer.
  const writeState = useCallback(async (taskId: string, response: TurnResponse) => {
    try {
      const stored = await dbTaskGetSupervisorState(taskId).catch(() => null);
      await dbTaskUpdateSupervisorState(taskId, {
        turnCount: stored?.turnCount ?? response.turnCount ?? 0,
        phase: (response.phase ?? stored?.phase ?? null) as string,
        status: (response.status ?? stored?.status ?? null) as string,
        lastResponse: response,
      });
    } catch {
      // the checklist on screen stays; the next answer writes it again
    }
  }, []);

  // The new answer joins the checklist and the stored supervisor state.
  const storeResponse = useCallback(
    async (workspaceId: string, taskId: string, response: TurnResponse) => {
      const merged = mergeChecklist(responsesRef.current[workspaceId], response);
      putResponse(workspaceId, merged);
      await writeState(taskId, merged);
    },
    [putResponse, writeState],
  );

  return { lastResponses, responsesRef, putResponse, writeState, storeResponse };
}

export type InFlight = ReturnType<typeof useInFlight>;

// One supervisor call runs per workspace at a time.
export function useInFlight() {
  const [inFlight, setInFlight] = useState<ReadonlySet<string>>(new Set());
  const inFlightRef = useRef(new Set<string>());
  const markInFlight = useCallback((workspaceId: string, on: boolean) => {
    if (on) inFlightRef.current.add(workspaceId);
    else inFlightRef.current.delete(workspaceId);
    setInFlight(new Set(inFlightRef.current));
  }, []);
  return { inFlight, inFlightRef, markInFlight };
}

// The handoff flag of each workspace's task (read once the list has loaded, with the task's stored last
// answer) and of the home page's new task; the user's own switch wins over a later read.
export function useHandoff(workspaces: WorkspaceInfo[], workspacesLoaded: boolean, { responsesRef, putResponse }: SupervisorResponses) {
  const [handoffByWorkspace, setHandoffByWorkspace] = useState<Record<string, boolean>>({});
  const [homeHandoff, setHomeHandoff] = useState(true);
  const handoffRef = useRef(handoffByWorkspace);
  handoffRef.current = handoffByWorkspace;
  const userSetHandoff = useRef(new Set<string>());

  const isHandoffEnabled = useCallback((workspaceId: string) => handoffRef.current[workspaceId] ?? false, []);

  // Each workspace's task, once the list has loaded: its handoff flag and its stored last answer.
  const looked = useRef(new Set<string>());
  useEffect(() => {
    if (!workspacesLoaded) return;
    for (const workspace of workspaces) {
      if (looked.current.has(workspace.id)) continue;
      looked.current.add(workspace.id);
      void (async () => {
        const task = await lookUpTask(workspace.id);
        if (!task) return;
        if (!userSetHandoff.current.has(workspace.id)) setHandoffByWorkspace((current) => ({ ...current, [workspace.id]: task.handoff }));
        const stored = await dbTaskGetSupervisorState(task.taskId).catch(() => null);
        if (stored?.lastResponse && !responsesRef.current[workspace.id]) putResponse(workspace.id, readTurnResponse(stored.lastResponse));
      })();
    }
  }, [workspaces, workspacesLoaded, putResponse]);

  const setHandoff = useCallback(async (workspaceId: string | null, on: boolean) => {
    if (!workspaceId) {
      setHomeHandoff(on);
      return;
    }
    userSetHandoff.current.add(workspaceId);
    setHandoffByWorkspace((current) => ({ ...current, [workspaceId]: on }));
    const task = await lookUpTask(workspaceId);
    if (task) void dbTaskUpdateHandoff(task.taskId, on).catch(() => undefined);
  }, []);

  return { handoffByWorkspace, homeHandoff, setHandoff, isHandoffEnabled };
}
