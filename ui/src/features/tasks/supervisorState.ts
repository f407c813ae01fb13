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
// answer) and of the home page's new task; the user's own switch wins over a later read. Without the
// agent-loop service (`available` false: no account service, or cloud features off) the home flag starts
// off, so that a new task in local mode asks nothing of a service that is not there.
export function useHandoff(workspaces: WorkspaceInfo[], workspacesLoaded: boolean, available: boolean, { responsesRef, putResponse }: SupervisorResponses) {
  const [handoffByWorkspace, setHandoffByWorkspace] = useState<Record<string, boolean>>({});
  const handoffRef = useRef(handoffByWorkspace);
  handoffRef.current = handoffByWorkspace;
  const userSetHandoff = useRef(new Set<string>());
  // The home flag follows the service's availability until the user switches it.
  const [homeChoice, setHomeChoice] = useState<boolean | null>(null);
  const homeHandoff = homeChoice ?? available;

  const isHandoffEnabled = useCallback((workspaceId: string) => handoffRef.current[workspaceId] ?? false, []);
  const putHandoff = useCallback((workspaceId: string, on: boolean) => {
    handoffRef.current = { ...handoffRef.current, [workspaceId]: on };
    setHandoffByWorkspace(handoffRef.current);
  }, []);

  // Each workspace's task, once the list has loaded: its handoff flag and its stored last answer. A worktree
  // whose task is not linked yet is looked up again when the new-task flow links it (`taskLinked`).
  const looked = useRef(new Set<string>());
  const lookUp = useCallback(
    async (workspaceId: string) => {
      const task = await lookUpTask(workspaceId);
      if (!task) return;
      if (!userSetHandoff.current.has(workspaceId)) putHandoff(workspaceId, task.handoff);
      const stored = await dbTaskGetSupervisorState(task.taskId).catch(() => null);
      if (stored?.lastResponse && !responsesRef.current[workspaceId]) putResponse(workspaceId, readTurnResponse(stored.lastResponse));
    },
    [putHandoff, putResponse, responsesRef],
  );
  useEffect(() => {
    if (!workspacesLoaded) return;
    for (const workspace of workspaces) {
      if (looked.current.has(workspace.id)) continue;
      looked.current.add(workspace.id);
      void lookUp(workspace.id);
    }
  }, [workspaces, workspacesLoaded, lookUp]);

  // The new-task flow linked a task to the worktree: its handoff is the one the task started with, on at
  // once (the first message asks the supervisor right after), and the task's stored state is read again.
  const taskLinked = useCallback(
    (workspaceId: string, on: boolean) => {
      looked.current.add(workspaceId);
      putHandoff(workspaceId, on);
      void lookUp(workspaceId);
    },
    [putHandoff, lookUp],
  );

  const setHandoff = useCallback(
    async (workspaceId: string | null, on: boolean) => {
      if (!workspaceId) {
        setHomeChoice(on);
        return;
      }
      userSetHandoff.current.add(workspaceId);
      putHandoff(workspaceId, on);
      const task = await lookUpTask(workspaceId);
      if (task) void dbTaskUpdateHandoff(task.taskId, on).catch(() => undefined);
    },
    [putHandoff],
  );
  // After a task was linked the home flag returns to its start value.
  const resetHomeHandoff = useCallback(() => setHomeChoice(null), []);

  return { handoffByWorkspace, homeHandoff, setHandoff, isHandoffEnabled, taskLinked, resetHomeHandoff };
}
