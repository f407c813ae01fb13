// The update check; app/UpdateToast.tsx shows its state. The check at start announces only a found
// update; the menu's check also announces that there is none, and its failures. Updates are announced
// only: the backend's check answers the newer version (with its notes and download page) or null, and
// installing is left to the system's package tools, so "Update" opens the download page.

import { useCallback, useEffect, useRef, useState } from "react";
import { checkForUpdate, isInsideShell, type UpdateInfo } from "../bridge/shell";
import { errorText } from "../bridge/errors";
import { debugEntryId, type DebugEntry } from "./debugLog";

export type UpdateStage = "idle" | "checking" | "available" | "latest" | "error";

export interface UpdateState {
  stage: UpdateStage;
  version: string | null;
  url: string | null;
  error: string | null;
}

const IDLE: UpdateState = { stage: "idle", version: null, url: null, error: null };

export interface Updater {
  state: UpdateState;
  check: (announceNoUpdate: boolean) => Promise<void>;
  dismiss: () => void;
}

export function useUpdater(addDebugEntry: (entry: DebugEntry) => void): Updater {
  const [state, setState] = useState<UpdateState>(IDLE);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clearTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };

  const check = useCallback(
    async (announceNoUpdate: boolean) => {
      clearTimer();
      if (announceNoUpdate) setState({ ...IDLE, stage: "checking" });
      let update: UpdateInfo | null;
      try {
        update = await checkForUpdate();
      } catch (error) {
        const text = errorText(error);
        addDebugEntry({ id: debugEntryId("error", "updater/error"), timestamp: Date.now(), source: "error", label: "updater/error", payload: text });
        // The quiet check at start stays quiet: an installation without an update service (the usual
        // case for distribution packages) must not greet the user with an error on every start.
        setState(announceNoUpdate ? { ...IDLE, stage: "error", error: text } : IDLE);
        return;
      }
      if (update) {
        setState({ stage: "available", version: update.version, url: update.url, error: null });
        return;
      }
      if (!announceNoUpdate) {
        setState(IDLE);
        return;
      }
      setState({ ...IDLE, stage: "latest" });
      timer.current = setTimeout(() => setState(IDLE), 2000);
    },
    [addDebugEntry],
  );

  const dismiss = useCallback(() => {
    clearTimer();
    setState(IDLE);
  }, []);

  // The automatic check once at start announces nothing when there is no update.
  useEffect(() => {
    if (isInsideShell()) void check(false);
    return clearTimer;
  }, [check]);

  return { state, check, dismiss };
}
