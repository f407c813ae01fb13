// What follows the agent's work: after it changed files (or a turn ended) the status and an open file are
// read again 0, 300, 800, 2000 and 5000 ms later (a newer change replaces the schedule), and the diffs at
// the first step that runs (a rewrite may leave every count as it was); message activity does the same
// after 300 ms of quiet, without that diff read. While the review is open the status is also read every
// 1500 ms. Other diff reads follow the status: the diff loader reads them again when what git reports of the
// files changes, so an idle review reads none. Each step runs only while a diff is on screen for the same
// workspace and no line-comment draft is open, so a draft is never disturbed.
import { useCallback, useEffect, useRef, useState } from "react";
import { usePoll } from "../../lib/polling";
import { quietTimer, type QuietTimer } from "../../services/quietTimer";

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
  const quiet = useRef<QuietTimer | null>(null);

  // Set by the agent's file changes and a turn's end: the next step reads the diffs whatever the status says.
  const diffsOwed = useRef(false);

  const refreshOnce = useCallback(async (workspaceId: string | null) => {
    const now = latest.current;
    if (!now.diffVisible || now.draftOpen || !workspaceId || now.workspaceId !== workspaceId) return;
    await now.refreshStatus();
    if (diffsOwed.current) {
      diffsOwed.current = false;
      await now.refreshDiffs();
    }
    if (latest.current.fileOpen) setFileViewVersion((version) => version + 1);
  }, []);

  const schedule = useCallback(() => {
    for (const timer of timers.current) clearTimeout(timer);
    const workspaceId = latest.current.workspaceId;
    timers.current = AGENT_REFRESH_DELAYS_MS.map((delay) => setTimeout(() => void refreshOnce(workspaceId), delay));
  }, [refreshOnce]);

  const onAgentFilesChanged = useCallback(() => {
    diffsOwed.current = true;
    schedule();
  }, [schedule]);
  // A streaming thread reports activity many times a frame: one timer waits for the quiet.
  const onMessageActivity = useCallback(() => {
    quiet.current ??= quietTimer(MESSAGE_ACTIVITY_QUIET_MS, () => {
      void latest.current.refreshStatus();
      schedule();
    });
    quiet.current.poke();
  }, [schedule]);

  // The active thread stopped working while a diff is shown.
  const wasProcessing = useRef(inputs.activeProcessing);
  useEffect(() => {
    if (wasProcessing.current && !inputs.activeProcessing && latest.current.diffVisible) onAgentFilesChanged();
    wasProcessing.current = inputs.activeProcessing;
  }, [inputs.activeProcessing, onAgentFilesChanged]);

  usePoll(() => refreshOnce(latest.current.workspaceId), {
    intervalMs: REVIEW_REFRESH_MS,
    active: inputs.reviewOpen && inputs.diffVisible && inputs.workspaceId !== null,
    restartKey: inputs.workspaceId,
  });

  useEffect(
    () => () => {
      for (const timer of timers.current) clearTimeout(timer);
      quiet.current?.cancel();
    },
    [],
  );

  return { onAgentFilesChanged, onMessageActivity, fileViewVersion };
}
