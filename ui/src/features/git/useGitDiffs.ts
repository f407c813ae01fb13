// The working-tree diffs of the active workspace, loaded only while a diff is on screen: when it comes on
// screen (the user opened it), when another workspace becomes active, when what git reports of the files
// changes (`statusSignature`, null until the status has answered), and on demand (the user's file actions,
// the agent's file changes), and at least every 30 s while on screen. A status poll that changes nothing reads no diff. Loads run one after another; an answer for a workspace that is
// no longer active is dropped; each workspace's last answer is shown at once after a switch.
import { useEffect } from "react";
import { getGitDiffs } from "../../bridge/commands";
import type { GitFileDiff } from "../../bridge/types";
import { keepOnFailure, useWorkspaceLoader } from "../../lib/polling";

const NO_DIFFS: GitFileDiff[] = [];
export const DIFFS_REREAD_MS = 30_000;

export function useGitDiffs(workspaceId: string | null, visible: boolean, statusSignature: string | null) {
  // `version` grows whenever what is shown changes; the viewer drops its parsed patches with it.
  const { entry, load, version } = useWorkspaceLoader<GitFileDiff[]>(
    workspaceId,
    getGitDiffs,
    (_before, answer) => (Array.isArray(answer) ? answer : []),
    keepOnFailure(NO_DIFFS),
    "Failed to load git diffs",
  );

  useEffect(() => {
    if (!visible || !workspaceId || statusSignature === null) return;
    void load();
  }, [visible, workspaceId, statusSignature, load]);

  // The status carries no modification times: an edit that leaves every count as it was (a changed line
  // changed again) moves no signature, so the open review also reads the diffs after a quiet while.
  useEffect(() => {
    if (!visible || !workspaceId || statusSignature === null) return undefined;
    const timer = setInterval(() => void load(), DIFFS_REREAD_MS);
    return () => clearInterval(timer);
  }, [visible, workspaceId, statusSignature, load]);

  return {
    diffs: entry?.value ?? NO_DIFFS,
    error: entry?.error ?? null,
    // Only while nothing is cached: a refresh never blanks what is shown.
    isLoading: visible && workspaceId !== null && !entry,
    dataVersion: version,
    refreshDiffs: load,
  };
}
