// The update check and its toast. The check at start announces only a found update; the menu's check
// also announces that there is none, and its failures. Updates are announced only: the backend's check answers the newer
// version (with its notes and download page) or null, and installing is left to the system's package
// tools, so "Update" opens the download page.

import { useCallback, useEffect, useRef, useState } from "react";
import { checkForUpdate, isInsideShell, openUrl, type UpdateInfo } from "../bridge/shell";
import { errorText } from "../bridge/errors";
import { Button } from "../components/Button";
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

export function UpdateToast({ updater }: { updater: Updater }) {
  const { state, check, dismiss } = updater;
  if (state.stage === "idle") return null;
  return (
    <div role="status" aria-label="Update" className="mx-3 mt-3 rounded-lg border border-zinc-800 bg-zinc-900 px-3 py-2 text-sm shadow">
      <div className="flex items-center gap-2 text-xs text-zinc-400">
        <span className="font-medium text-zinc-300">Update</span>
        {state.version && <span>v{state.version}</span>}
      </div>
      {state.stage === "checking" && <p className="mt-1">Checking for updates...</p>}
      {state.stage === "latest" && <p className="mt-1">You’re up to date.</p>}
      {state.stage === "available" && (
        <div className="mt-1 flex items-center justify-between gap-3">
          <p>A new version is available.</p>
          <div className="flex gap-2">
            <Button size="sm" variant="ghost" onClick={dismiss}>
              Later
            </Button>
            {state.url && (
              <Button size="sm" variant="primary" onClick={() => void openUrl(state.url!).catch(() => undefined)}>
                Update
              </Button>
            )}
          </div>
        </div>
      )}
      {state.stage === "error" && (
        <div className="mt-1 space-y-2">
          <p>Update failed.</p>
          <pre className="max-h-24 overflow-auto rounded bg-zinc-950 p-2 font-mono text-xs whitespace-pre-wrap text-red-300">{state.error}</pre>
          <div className="flex justify-end gap-2">
            <Button size="sm" variant="ghost" onClick={dismiss}>
              Dismiss
            </Button>
            <Button size="sm" onClick={() => void check(true)}>
              Retry
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
