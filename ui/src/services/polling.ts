// Polling that costs no more than it shows: one load at a time (a call during a load is answered by
// one more load after it), the next tick counted from the end of the last load, and no tick while
// the page is hidden (the missed one runs as soon as it is visible again).
import { useEffect, useRef } from "react";

// Wraps `task` so that runs never overlap. A call while a run is under way queues one more run after
// it; every call made meanwhile shares that queued run.
export function serialRunner(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let queued: Promise<void> | null = null;
  const start = (): Promise<void> => {
    const run = task()
      .catch(() => undefined)
      .finally(() => {
        if (running === run) running = null;
      });
    running = run;
    return run;
  };
  return () => {
    if (!running) return start();
    queued ??= running.then(() => {
      queued = null;
      return start();
    });
    return queued;
  };
}

const isHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

// Runs `load` at once and then `intervalMs` after each load ends, while `active`; `restartKey`
// starts the cycle over (another workspace).
export function usePolling(load: () => Promise<void>, intervalMs: number, active: boolean, restartKey: unknown) {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    if (!active) return undefined;
    let stopped = false;
    let missed = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      timer = undefined;
      if (isHidden()) {
        missed = true;
        return;
      }
      await latest.current().catch(() => undefined);
      if (!stopped) timer = setTimeout(() => void tick(), intervalMs);
    };
    const onVisibility = () => {
      if (stopped || isHidden() || !missed) return;
      missed = false;
      void tick();
    };
    document.addEventListener("visibilitychange", onVisibility);
    void tick();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [active, intervalMs, restartKey]);
}

// The same value as before when the answer did not change, so that nothing re-renders for it.
export function keepIfEqual<T>(previous: T | undefined, next: T): T {
  if (previous === undefined) return next;
  return JSON.stringify(previous) === JSON.stringify(next) ? previous : next;
}
