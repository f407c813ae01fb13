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

// Whether two answers (plain JSON data) are equal. Walks them instead of serialising both: a
// repeated answer of a large diff compares its texts directly, with nothing allocated.
export function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    if (a.length !== other.length) return false;
    for (let index = 0; index < a.length; index += 1) if (!sameData(a[index], other[index])) return false;
    return true;
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  for (const key of keys) if (!Object.hasOwn(right, key) || !sameData(left[key], right[key])) return false;
  return true;
}

// The same value as before when the answer did not change, so that nothing re-renders for it.
export function keepIfEqual<T>(previous: T | undefined, next: T): T {
  if (previous === undefined) return next;
  return sameData(previous, next) ? previous : next;
}
