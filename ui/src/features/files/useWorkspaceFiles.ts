// The active workspace's file list: read at once and every 5 s while the page is visible (the Files
// panel and the composer's "@" suggestions use it, whichever tab shows), one read at a time. Each
// workspace's list is kept for the window's life and shown at once after a switch; an answer for an
// earlier workspace or request is dropped; a failure keeps the list and goes to the debug log only.
import { useEffect, useMemo, useRef, useState } from "react";
import { listWorkspaceFiles } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { debugEntryId, type DebugEntry, type DebugSource } from "../../services/debugLog";
import { keepIfEqual, serialRunner, usePolling } from "../../services/polling";

export const FILES_POLL_MS = 5000;
const NO_FILES: string[] = [];

export function useWorkspaceFiles(workspaceId: string | null, addDebugEntry?: (entry: DebugEntry) => void) {
  const [cache] = useState(() => new Map<string, string[]>());
  const [, setRenders] = useState(0);
  const [settled, setSettled] = useState<string | null>(null);
  const active = useRef(workspaceId);
  const request = useRef(0);
  const debug = useRef(addDebugEntry);
  debug.current = addDebugEntry;
  useEffect(() => {
    active.current = workspaceId;
    request.current += 1;
  }, [workspaceId]);

  const refreshFiles = useMemo(
    () =>
      serialRunner(async () => {
        const id = active.current;
        if (!id) return;
        const number = (request.current += 1);
        const log = (source: DebugSource, label: string, payload: unknown) =>
          debug.current?.({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
        log("client", "files/list", { workspaceId: id });
        try {
          const answer = await listWorkspaceFiles(id);
          log("server", "files/list response", answer);
          if (number !== request.current || active.current !== id) return;
          const list = Array.isArray(answer) ? answer.filter((path): path is string => typeof path === "string" && path.length > 0) : [];
          const before = cache.get(id);
          const next = keepIfEqual(before, list);
          if (next !== before) {
            cache.set(id, next);
            setRenders((count) => count + 1);
          }
        } catch (error) {
          log("error", "files/list error", errorText(error));
        } finally {
          if (number === request.current && active.current === id) setSettled(id);
        }
      }),
    [cache],
  );
  usePolling(refreshFiles, FILES_POLL_MS, workspaceId !== null, workspaceId);

  const files = workspaceId ? (cache.get(workspaceId) ?? NO_FILES) : NO_FILES;
  // Loading until the workspace's first read settles, unless it loaded before.
  const isLoading = workspaceId !== null && !cache.has(workspaceId) && settled !== workspaceId;
  return { files, isLoading, refreshFiles };
}
