// Polling that costs no more than it shows: the one polling loop of the page (usePoll: one run at a time,
// the next tick counted from the end of the last run, the latest answer only, no tick while the page is
// hidden), one load at a time of a workspace's data (serialRunner, useWorkspaceLoader) and answers that
// change nothing kept as they were (keepIfEqual).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../bridge/errors";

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

export interface PollOptions {
  // From the end of one run to the next; null: the task runs at the start and when asked only.
  intervalMs: number | null;
  // While false nothing runs (default true).
  active?: boolean;
  // A change starts the cycle over (another workspace, another set of worktrees).
  restartKey?: unknown;
}

// The page's one polling loop, for every poll. `task` runs at once and then `intervalMs` after each run
// ends, while `active`:
// - serial: never two runs in flight, not even across a restart; asking for a run while one is under way
//   runs it once more after that one (every ask meanwhile shares it), and the next tick is counted from the
//   end of the last run;
// - latest answer only: the `isLatest` handed to the task turns false once the cycle stopped or started over,
//   so an answer meant for what is no longer shown is dropped;
// - paused while the page is hidden: a tick that comes due while hidden waits, and runs as soon as the page
//   is visible again.
// Answers `runNow`, for a refresh signal or a change the page knows of: the task runs at once (serially)
// whether or not the page is visible.
export function usePoll(task: (isLatest: () => boolean) => Promise<void> | void, options: PollOptions): () => void {
  const { intervalMs, active = true, restartKey } = options;
  const latest = useRef(task);
  latest.current = task;
  const runNow = useRef<(() => void) | null>(null);
  // The run in flight, of this cycle or the one before it (another workspace): the next waits for it.
  const inFlight = useRef<Promise<void> | null>(null);
  useEffect(() => {
    if (!active) return undefined;
    let stopped = false;
    let running = false;
    let again = false;
    let missed = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const isLatest = () => !stopped;
    const run = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      if (timer) clearTimeout(timer);
      timer = undefined;
      while (inFlight.current) await inFlight.current;
      if (stopped) return;
      const current = (async () => {
        try {
          await latest.current(isLatest);
        } catch {
          // A task reports its own failures; the loop goes on.
        }
      })();
      inFlight.current = current;
      await current;
      if (inFlight.current === current) inFlight.current = null;
      running = false;
      if (stopped) return;
      if (again) {
        again = false;
        void run();
      } else if (intervalMs !== null) timer = setTimeout(tick, intervalMs);
    };
    const tick = () => {
      timer = undefined;
      if (isHidden()) {
        missed = true;
        return;
      }
      void run();
    };
    const onVisibility = () => {
      if (stopped || isHidden() || !missed) return;
      missed = false;
      void run();
    };
    document.addEventListener("visibilitychange", onVisibility);
    const ask = () => void run();
    runNow.current = ask;
    tick();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
      if (runNow.current === ask) runNow.current = null;
    };
  }, [active, intervalMs, restartKey]);
  return useCallback(() => runNow.current?.(), []);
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

// One workspace's last answer of a loader.
export interface Loaded<T> {
  value: T;
  ready: boolean; // a load succeeded for the workspace
  error: string | null;
}

// The `fail` of a loader that keeps what it showed (else `empty`) beside the error.
export function keepOnFailure<T>(empty: T) {
  return (before: Loaded<T> | undefined, error: string): Loaded<T> => ({ value: before?.value ?? empty, ready: before?.ready ?? false, error });
}

// Per-workspace answers of one loader, kept for the window's life and shown at once after a switch; one load at
// a time; an answer for a workspace that is no longer active, or older than the latest request, is dropped; an
// unchanged answer renders nothing. `fetch` asks, `apply` makes the value of an answer, `fail` the entry after a
// failure (reported on the console under `consoleText`, when given). `generation` counts the successful loads
// that changed what is shown, `version` every change of what is shown.
export function useWorkspaceLoader<T, Answer = T>(
  workspaceId: string | null,
  fetch: (workspaceId: string) => Promise<Answer>,
  apply: (before: Loaded<T> | undefined, answer: Answer) => T,
  fail: (before: Loaded<T> | undefined, error: string) => Loaded<T>,
  consoleText?: string,
) {
  const [cache] = useState(() => new Map<string, Loaded<T>>());
  const [version, setVersion] = useState(0);
  const successes = useRef(0);
  const active = useRef(workspaceId);
  const request = useRef(0);
  const steps = useRef({ fetch, apply, fail });
  steps.current = { fetch, apply, fail };
  useEffect(() => {
    active.current = workspaceId;
    request.current += 1;
  }, [workspaceId]);

  const load = useMemo(
    () =>
      serialRunner(async () => {
        const id = active.current;
        if (!id) return;
        const number = (request.current += 1);
        const current = () => number === request.current && active.current === id;
        const before = cache.get(id);
        let next: Loaded<T>;
        try {
          const answer = await steps.current.fetch(id);
          if (!current()) return;
          const value = keepIfEqual(before?.value, steps.current.apply(before, answer));
          if (before && before.ready && before.error === null && before.value === value) return;
          next = { value, ready: true, error: null };
          successes.current += 1;
        } catch (error) {
          if (consoleText) console.error(consoleText, error);
          if (!current()) return;
          const text = errorText(error);
          if (before?.error === text) return;
          next = steps.current.fail(before, text);
        }
        cache.set(id, next);
        setVersion((count) => count + 1);
      }),
    [cache, consoleText],
  );
  return { entry: workspaceId ? cache.get(workspaceId) : undefined, load, generation: successes.current, version };
}
