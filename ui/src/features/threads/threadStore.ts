// The thread store as a hook: the reducer's state is kept in a reference that every dispatch updates
// at once (so handlers always read the newest state), and React renders it at most once per animation
// frame, so a flood of streamed deltas costs one render per frame rather than one per delta.
import { useCallback, useEffect, useRef, useState } from "react";
import { initialThreadState, threadReducer, type ThreadAction, type ThreadState } from "./threadReducer";

// A hidden page gets no animation frames; the timer renders it then.
const FALLBACK_MS = 100;

export interface ThreadStore {
  state: ThreadState;
  latest: () => ThreadState;
  dispatch: (action: ThreadAction) => void;
}

export function useThreadStore(onChange?: (previous: ThreadState, next: ThreadState, action: ThreadAction) => void): ThreadStore {
  const stateRef = useRef<ThreadState>(initialThreadState);
  const [state, setState] = useState<ThreadState>(initialThreadState);
  const pending = useRef<{ frame: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  const flush = useCallback(() => {
    if (!pending.current) return;
    cancelAnimationFrame(pending.current.frame);
    clearTimeout(pending.current.timer);
    pending.current = null;
    setState(stateRef.current);
  }, []);

  const dispatch = useCallback(
    (action: ThreadAction) => {
      const previous = stateRef.current;
      const next = threadReducer(previous, action);
      if (next === previous) return;
      stateRef.current = next;
      onChangeRef.current?.(previous, next, action);
      if (!pending.current) pending.current = { frame: requestAnimationFrame(flush), timer: setTimeout(flush, FALLBACK_MS) };
    },
    [flush],
  );

  useEffect(
    () => () => {
      if (!pending.current) return;
      cancelAnimationFrame(pending.current.frame);
      clearTimeout(pending.current.timer);
    },
    [],
  );

  const latest = useCallback(() => stateRef.current, []);
  return { state, latest, dispatch };
}
