// The working-tree diffs of the active workspace, loaded only while a diff is on screen: when the
// status's files change, when the status reports a change, and on demand. Loads run one after
// another; an answer for a workspace that is no longer active is dropped; each workspace's last
// answer is shown at once after a switch.
import { useEffect } from "react";
import { getGitDiffs } from "../../bridge/commands";
import type { GitFileDiff } from "../../bridge/types";
import { keepOnFailure, useWorkspaceLoader } from "../../lib/polling";

const NO_DIFFS: GitFileDiff[] = [];

export function useGitDiffs(workspaceId: string | null, visible: boolean, filesSignature: string, refreshGeneration: number) {
  // `version` grows whenever what is shown changes; the viewer drops its parsed patches with it.
  const { entry, load, version } = useWorkspaceLoader<GitFileDiff[]>(
    workspaceId,
    getGitDiffs,
    (_before, answer) => (Array.isArray(answer) ? answer : []),
    keepOnFailure(NO_DIFFS),
    "Failed to load git diffs",
  );

  useEffect(() => {
    if (!visible || !workspaceId) return;
    void load();
  }, [visible, workspaceId, filesSignature, refreshGeneration, load]);

  return {
    diffs: entry?.value ?? NO_DIFFS,
    error: entry?.error ?? null,
    // Only while nothing is cached: a refresh never blanks what is shown.
    isLoading: visible && workspaceId !== null && !entry,
    dataVersion: version,
    refreshDiffs: load,
  };
}
