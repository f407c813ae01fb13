// The update check's toast, floating over the top right of the window: checking, up to date, a newer version
// with its download page, or the failure with "Retry".
import { openUrl } from "../bridge/shell";
import { Button } from "../components/Button";
import type { Updater } from "../services/updater";

export function UpdateToast({ updater }: { updater: Updater }) {
  const { state, check, dismiss } = updater;
  if (state.stage === "idle") return null;
  return (
    <div role="status" aria-label="Update" className="fixed top-12 right-4 z-40 w-[min(22rem,calc(100vw-2rem))] rounded-lg border border-zinc-700 bg-zinc-900 px-3 py-2 text-sm shadow-xl">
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
