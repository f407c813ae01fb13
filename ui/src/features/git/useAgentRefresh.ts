// What follows the agent's work: after it changed files (or a turn ended) the status, the diffs and an
// open file are read again 0, 300, 800, 2000 and 5000 ms later (a newer change replaces the
// schedule); message activity does the same after 300 ms of quiet. Each step runs only while a diff
// is on screen for the same workspace and no line-comment draft is open, so a draft is never
// disturbed. While the review is open the refresh also runs every 1500 ms.
import { useCallback, useEffect, useRef, useState } from "react";
import { usePolling } from "../../services/polling";

export const AGENT_REFRESH_DELAYS_MS = [0, 300, 800, 2000, 5000];
export const MESSAGE_ACTIVITY_QUIET_MS = 300;
export const REVIEW_REFRESH_MS = 1500;

export interface AgentRefreshInputs {
  workspaceId: string | null;
  diffVisible: boolean;
  reviewOpen: boolean;
  draftOpen: boolean;
  activeProcessing: boolean;
  fileOpen: boolean;
  refreshStatus: () => Promise<void>;
  refreshDiffs: () => Promise<void>;
}

export function useAgentRefresh(inputs: AgentRefreshInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  // Grows with each refresh, so that an open file is read again.
  const [fileViewVersion, setFileViewVersion] = useState(0);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const quiet = useRef<ReturnType<typeof setTimeout> | null>(null);

  const refreshOnce = useCallback(async (workspaceId: string | null) => {
    const now = latest.current;
    if (!now.diffVisible || now.draftOpen || !workspaceId || now.workspaceId !== workspaceId) return;
    await now.refreshStatus();
    await now.refreshDiffs();
    if (latest.current.fileOpen) setFileViewVersion((version) => version + 1);
  }, []);

  const schedule = useCallback(() => {
    for (const timer of timers.current) clearTimeout(timer);
    const workspaceId = latest.current.workspaceId;
    timers.current = AGENT_REFRESH_DELAYS_MS.map((delay) => setTimeout(() => void refreshOnce(workspaceId), delay));
  }, [refreshOnce]);

  const onAgentFilesChanged = schedule;
  const onMessageActivity = useCallback(() => {
    if (quiet.current) clearTimeout(quiet.current);
    quiet.current = setTimeout(() => {
      quiet.current = null;
      void latest.current.refreshStatus();
      schedule();
    }, MESSAGE_ACTIVITY_QUIET_MS);
  }, [schedule]);

  // The active thread stopped working while a diff is shown.
  const wasProcessing = useRef(inputs.activeProcessing);
  useEffect(() => {
    if (wasProcessing.current && !inputs.activeProcessing && latest.current.diffVisible) schedule();
    wasProcessing.current = inputs.activeProcessing;
  }, [inputs.activeProcessing, schedule]);

  usePolling(() => refreshOnce(latest.current.workspaceId), REVIEW_REFRESH_MS, inputs.reviewOpen && inputs.diffVisible && inputs.workspaceId !== null, inputs.workspaceId);

  useEffect(
    () => () => {
      for (const timer of timers.current) clearTimeout(timer);
      if (quiet.current) clearTimeout(quiet.current);
    },
    [],
  );

  return { onAgentFilesChanged, onMessageActivity, fileViewVersion };
}
