// Everything the workbench shows of the active workspace's git state, put together once: the polled
// status and log, the diffs while a diff is on screen, the panel's actions, the commit message, the
// refreshes that follow the agent's work and the choice of git root.
import { useCallback, useEffect, useMemo, useState } from "react";
import type { WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import type { DebugEntry } from "../../services/debugLog";
import { diffEntries, diffsSignature, suggestedCommitMessage } from "./gitModel";
import { useAgentRefresh } from "./useAgentRefresh";
import { useGitActions } from "./useGitActions";
import { useGitDiffs } from "./useGitDiffs";
import { useGitLog, useGitStatus } from "./useGitStatus";

export interface GitWorkspaceInputs {
  workspace: WorkspaceInfo | null;
  diffVisible: boolean;
  reviewOpen: boolean;
  draftOpen: boolean;
  activeProcessing: boolean;
  fileOpen: boolean;
  addDebugEntry?: (entry: DebugEntry) => void;
  // Whether the account service may be asked for a commit message.
  accountTexts: boolean;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
}

export function useGitWorkspace(inputs: GitWorkspaceInputs) {
  const { workspace } = inputs;
  const workspaceId = workspace?.id ?? null;
  const { status, statusReady, refreshStatus } = useGitStatus(workspaceId);
  const { log, refreshLog } = useGitLog(workspaceId);
  // Unknown until the status has answered (or failed): the diffs are not read twice as the review opens.
  const signature = useMemo(() => (statusReady || status.error ? diffsSignature(status) : null), [status, statusReady]);
  const diffs = useGitDiffs(workspaceId, inputs.diffVisible, signature);
  const entries = useMemo(() => diffEntries(status.files, diffs.diffs), [status.files, diffs.diffs]);

  // The message the user typed; untouched, the box offers one made from what changed.
  const [typed, setTyped] = useState<string | null>(null);
  useEffect(() => setTyped(null), [workspaceId]);
  const suggestedMessage = useMemo(() => suggestedCommitMessage(status), [status]);
  const message = typed ?? suggestedMessage;
  const clearMessage = useCallback(() => setTyped(null), []);

  const actions = useGitActions({
    workspaceId,
    status,
    ahead: log.ahead,
    message,
    clearMessage,
    refreshStatus,
    refreshDiffs: diffs.refreshDiffs,
    refreshLog,
    addDebugEntry: inputs.addDebugEntry,
    accountTexts: inputs.accountTexts,
  });
  const agent = useAgentRefresh({
    workspaceId,
    diffVisible: inputs.diffVisible,
    reviewOpen: inputs.reviewOpen,
    draftOpen: inputs.draftOpen,
    activeProcessing: inputs.activeProcessing,
    fileOpen: inputs.fileOpen,
    refreshStatus,
    refreshDiffs: diffs.refreshDiffs,
  });

  const { updateWorkspaceSettings } = inputs;
  const chooseRoot = useCallback(
    async (root: string | null) => {
      if (!workspace) return;
      await updateWorkspaceSettings(workspace.id, { ...workspace.settings, gitRoot: root });
      await refreshStatus();
    },
    [workspace, updateWorkspaceSettings, refreshStatus],
  );

  const changedFiles = useMemo(() => entries.map((entry) => entry.path), [entries]);
  return {
    status,
    statusReady,
    log,
    entries,
    changedFiles,
    diffsLoading: diffs.isLoading,
    diffsError: diffs.error,
    diffDataVersion: diffs.dataVersion,
    actions,
    message,
    suggestedMessage,
    setMessage: setTyped,
    chooseRoot,
    refreshStatus,
    refreshLog,
    ...agent,
  };
}

export type GitWorkspace = ReturnType<typeof useGitWorkspace>;
