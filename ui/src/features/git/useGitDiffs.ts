// The working-tree diffs of the active workspace, loaded only while a diff is on screen: when the
// status's files change, when the status reports a change, and on demand. Loads run one after
// another; an answer for a workspace that is no longer active is dropped; each workspace's last
// answer is shown at once after a switch.
import { useEffect, useMemo, useRef, useState } from "react";
import { getGitDiffs } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { GitFileDiff } from "../../bridge/types";
import { keepIfEqual, serialRunner } from "../../services/polling";

interface DiffsEntry {
  diffs: GitFileDiff[];
  error: string | null;
}

const NO_DIFFS: GitFileDiff[] = [];

export function useGitDiffs(workspaceId: string | null, visible: boolean, filesSignature: string, refreshGeneration: number) {
  const [cache] = useState(() => new Map<string, DiffsEntry>());
  // Grows whenever what is shown changes; the viewer drops its parsed patches with it.
  const [dataVersion, setDataVersion] = useState(0);
  const active = useRef(workspaceId);
  active.current = workspaceId;

  const refreshDiffs = useMemo(
    () =>
      serialRunner(async () => {
        const id = active.current;
        if (!id) return;
        const before = cache.get(id);
        let next: DiffsEntry;
        try {
          const answer = await getGitDiffs(id);
          if (active.current !== id) return;
          const diffs = keepIfEqual(before?.diffs, Array.isArray(answer) ? answer : []);
          if (before && before.error === null && before.diffs === diffs) return;
          next = { diffs, error: null };
        } catch (error) {
          console.error("Failed to load git diffs", error);
          if (active.current !== id) return;
          const text = errorText(error);
          if (before?.error === text) return;
          next = { diffs: before?.diffs ?? NO_DIFFS, error: text };
        }
        cache.set(id, next);
        setDataVersion((version) => version + 1);
      }),
    [cache],
  );

  useEffect(() => {
    if (!visible || !workspaceId) return;
    refreshDiffs().catch((error) => console.error("Failed to refresh git diffs chain", error));
  }, [visible, workspaceId, filesSignature, refreshGeneration, refreshDiffs]);

  const entry = workspaceId ? cache.get(workspaceId) : undefined;
  return {
    diffs: entry?.diffs ?? NO_DIFFS,
    error: entry?.error ?? null,
    // Only while nothing is cached: a refresh never blanks what is shown.
    isLoading: visible && workspaceId !== null && !entry,
    dataVersion,
    refreshDiffs,
  };
}
