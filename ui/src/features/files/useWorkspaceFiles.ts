// The active workspace's file list: read at once and every 5 s while the page is visible (the Files
// panel and the composer's "@" suggestions use it, whichever tab shows), one read at a time. Each
// workspace's list is kept for the window's life and shown at once after a switch; an answer for an
// earlier workspace or request is dropped; a failure keeps the list and goes to the debug log only.
import { useRef } from "react";
import { listWorkspaceFiles } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { debugEntryId, type DebugEntry, type DebugSource } from "../../services/debugLog";
import { keepOnFailure, usePoll, useWorkspaceLoader } from "../../lib/polling";

export const FILES_POLL_MS = 5000;
const NO_FILES: string[] = [];

export function useWorkspaceFiles(workspaceId: string | null, addDebugEntry?: (entry: DebugEntry) => void) {
  const debug = useRef(addDebugEntry);
  debug.current = addDebugEntry;
  const { entry, load } = useWorkspaceLoader<string[], unknown>(
    workspaceId,
    async (id) => {
      const log = (source: DebugSource, label: string, payload: unknown) =>
        debug.current?.({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
      log("client", "files/list", { workspaceId: id });
      try {
        const answer = await listWorkspaceFiles(id);
        log("server", "files/list response", answer);
        return answer;
      } catch (error) {
        log("error", "files/list error", errorText(error));
        throw error;
      }
    },
    (_before, answer) => (Array.isArray(answer) ? answer.filter((path): path is string => typeof path === "string" && path.length > 0) : []),
    keepOnFailure(NO_FILES),
  );
  usePoll(load, { intervalMs: FILES_POLL_MS, active: workspaceId !== null, restartKey: workspaceId });

  return {
    files: entry?.value ?? NO_FILES,
    // Loading until the workspace's first read settles.
    isLoading: workspaceId !== null && !entry,
    refreshFiles: load,
  };
}
