// The task supervisor loop on the page's side, put together: each workspace's last answer with its
// checklist, the calls under way and the handoff switch (supervisorState.ts), the supervisor's part in a
// worktree's turns on the thread layer's events (useSupervisorTurns.ts), the Checklist tab's changes
// (useChecklist.ts) and the watcher that reviews new pull-request comments (useCommentWatcher.ts). One
// supervisor call runs per workspace at a time.
import { useCallback, useRef } from "react";
import type { WorkspaceInfo } from "../../bridge/types";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import type { ThreadActions } from "../threads";
import { useHandoff, useInFlight, useSupervisorResponses } from "./supervisorState";
import { useChecklist } from "./useChecklist";
import { useCommentWatcher } from "./useCommentWatcher";
import { useSupervisorTurns } from "./useSupervisorTurns";

export { COMMENT_WATCH_INTERVAL_MS } from "./useCommentWatcher";

export interface SupervisorInputs {
  workspaces: WorkspaceInfo[];
  workspacesLoaded: boolean;
  activeWorkspace: WorkspaceInfo | null;
  threads: ThreadActions;
  selectWorkspace: (workspaceId: string) => void;
  addDebugEntry: (entry: DebugEntry) => void;
  // Whether the page is inside the program (the watcher runs only there).
  insideProgram: boolean;
  // Whether the agent-loop service can be asked: an account service is configured and cloud features are on.
  available: boolean;
  // Whether calls may go out: the service is available and this computer has a session with it. Without that
  // (local mode) nothing here calls the service, neither the supervisor nor the comment watcher, whatever the
  // Handoff switch says.
  cloudServices: boolean;
}

export function useTaskSupervisor(inputs: SupervisorInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const debug = useCallback((source: DebugEntry["source"], label: string, payload?: unknown) => {
    latest.current.addDebugEntry({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
  }, []);
  const responses = useSupervisorResponses();
  const inFlight = useInFlight();
  const handoff = useHandoff(inputs.workspaces, inputs.workspacesLoaded, inputs.available, responses);
  const { isHandoffEnabled } = handoff;
  const cloudServices = inputs.cloudServices;
  const isSupervised = useCallback((workspaceId: string) => cloudServices && isHandoffEnabled(workspaceId), [cloudServices, isHandoffEnabled]);
  useSupervisorTurns(latest, debug, responses, inFlight, isSupervised);
  const checklist = useChecklist(responses, debug);
  const watcher = useCommentWatcher(latest, inputs.insideProgram && cloudServices, inFlight, isSupervised);

  return {
    handoffByWorkspace: handoff.handoffByWorkspace,
    homeHandoff: handoff.homeHandoff,
    setHandoff: handoff.setHandoff,
    taskLinked: handoff.taskLinked,
    resetHomeHandoff: handoff.resetHomeHandoff,
    available: inputs.available,
    lastResponses: responses.lastResponses,
    inFlight: inFlight.inFlight,
    addCheck: checklist.addCheck,
    toggleCheck: checklist.toggleCheck,
    removeCheck: checklist.removeCheck,
    heldComments: watcher.heldComments,
    sendHeldComment: watcher.sendHeldComment,
    dismissHeldComment: watcher.dismissHeldComment,
    bumpCommentWatch: watcher.bumpCommentWatch,
  };
}

export type TaskSupervisor = ReturnType<typeof useTaskSupervisor>;
