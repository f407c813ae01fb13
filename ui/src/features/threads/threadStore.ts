// The thread store: the reducer's newest state, which every dispatch updates at once (so handlers
// always read the newest state), and the state the views render, published at most once per
// animation frame, so that a flood of streamed deltas costs one render per frame rather than one per
// delta. Views subscribe through `useThreadState` in ThreadsProvider.tsx.
import { initialThreadState, threadReducer, type ThreadAction, type ThreadState } from "./threadReducer";

// A hidden page gets no animation frames; the timer publishes then.
const FALLBACK_MS = 100;

export type ThreadChangeObserver = (previous: ThreadState, next: ThreadState, action: ThreadAction) => void;

export interface ThreadStore {
  // The newest state, for handlers.
  latest(): ThreadState;
  // The state as last published, for views.
  published(): ThreadState;
  dispatch(action: ThreadAction): void;
  // Called after each publication; the answer unsubscribes.
  subscribe(listener: () => void): () => void;
  // Called at once on every change, before it is published; the answer unsubscribes.
  observe(observer: ThreadChangeObserver): () => void;
}

export function createThreadStore(initial: ThreadState = initialThreadState): ThreadStore {
  let newest = initial;
  let shown = initial;
  let pending: { frame: number; timer: ReturnType<typeof setTimeout> } | null = null;
  const listeners = new Set<() => void>();
  const observers = new Set<ThreadChangeObserver>();

  const publish = () => {
    if (pending) {
      cancelAnimationFrame(pending.frame);
      clearTimeout(pending.timer);
      pending = null;
    }
    if (shown === newest) return;
    shown = newest;
    for (const listener of [...listeners]) listener();
  };

  return {
    latest: () => newest,
    published: () => shown,
    dispatch(action) {
      const previous = newest;
      const next = threadReducer(previous, action);
      if (next === previous) return;
      newest = next;
      for (const observer of [...observers]) observer(previous, next, action);
      if (!pending) pending = { frame: requestAnimationFrame(publish), timer: setTimeout(publish, FALLBACK_MS) };
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    observe(observer) {
      observers.add(observer);
      return () => observers.delete(observer);
    },
  };
}
