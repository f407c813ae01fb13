// The note of the active workspace's branch: found and read when the workspace, the branch or the
// setting changes (only the newest load may fill the panel), written 400 ms after typing stops, and
// written at once when the branch changes or the page closes. A write the backend refused keeps the
// text in this browser and says so until a later write succeeds.
import { useCallback, useEffect, useRef, useState } from "react";
import { scratchpadResolveBranch } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { ScratchpadBranchInfo, WorkspaceInfo } from "../../bridge/types";
import { readScratchpad, writeScratchpad, writeScratchpadOnClose } from "./scratchpadStore";

export const SCRATCHPAD_SAVE_MS = 400;

export interface ScratchpadState {
  target: ScratchpadBranchInfo | null;
  content: string;
  isLoading: boolean;
  error: string | null;
  onChange: (text: string) => void;
}

const unsavedText = (reason: string) => `Not saved to disk: ${reason}. The note is kept in this browser and saved with your next edit.`;

export function useScratchpad(activeWorkspace: WorkspaceInfo | null, branchName: string, enabled: boolean): ScratchpadState {
  const [target, setTarget] = useState<ScratchpadBranchInfo | null>(null);
  const [content, setContent] = useState("");
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const loads = useRef(0);
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const targetRef = useRef<ScratchpadBranchInfo | null>(null);
  const live = useRef({ enabled });
  live.current = { enabled };

  const stopTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  // Writes the given text (else the pending one) to the branch that is current now.
  const flush = useCallback(async (text?: string) => {
    const branch = targetRef.current;
    if (!branch) return;
    const value = text ?? pending.current;
    if (value === null) return;
    pending.current = null;
    setError(null);
    const failure = await writeScratchpad(branch.branchId, value);
    if (targetRef.current?.branchId !== branch.branchId) return;
    if (failure) setError(unsavedText(failure));
  }, []);

  const onChange = useCallback(
    (text: string) => {
      setContent(text);
      if (!live.current.enabled || !targetRef.current) return;
      pending.current = text;
      stopTimer();
      timer.current = setTimeout(() => {
        timer.current = null;
        void flush(text);
      }, SCRATCHPAD_SAVE_MS);
    },
    [flush],
  );

  const workspaceId = activeWorkspace?.id ?? null;
  useEffect(() => {
    const load = (loads.current += 1);
    const stale = () => load !== loads.current;
    // What is pending belongs to the branch shown so far.
    stopTimer();
    void flush();
    if (!enabled || !workspaceId) {
      targetRef.current = null;
      setTarget(null);
      setContent("");
      setError(null);
      setIsLoading(false);
      return;
    }
    setIsLoading(true);
    setError(null);
    void (async () => {
      try {
        const branch = await scratchpadResolveBranch(workspaceId);
        if (stale()) return;
        const note = await readScratchpad(branch.branchId);
        if (stale()) return;
        targetRef.current = branch;
        setTarget(branch);
        setContent(note.text);
        // An edit that could not be saved before goes to the backend now.
        if (note.unsaved) void flush(note.text);
      } catch (failure) {
        if (stale()) return;
        targetRef.current = null;
        setTarget(null);
        setContent("");
        setError(errorText(failure));
      } finally {
        if (!stale()) setIsLoading(false);
      }
    })();
  }, [workspaceId, branchName, enabled, flush]);

  // The page closes: the pending text goes out as a request that outlives it (and stays locally).
  useEffect(() => {
    const onHide = () => {
      const branch = targetRef.current;
      if (!branch || pending.current === null) return;
      stopTimer();
      writeScratchpadOnClose(branch.branchId, pending.current);
      pending.current = null;
    };
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      stopTimer();
      void flush();
    };
  }, [flush]);

  return { target, content, isLoading, error, onChange };
}
