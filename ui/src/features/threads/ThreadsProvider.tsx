// The thread layer behind one React context. The provider puts the modules together once (the store,
// event routing, lifecycle, list and pins, approvals, persistence), keeps their options current and
// runs the effects that follow the active workspace and the event socket. Views read through the hooks
// below: `useThreadState` subscribes to one part of the store and renders only when that part
// changes; `useThreadActions` gives the operations, which never change.
import { createContext, startTransition, useContext, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { bridge, onEventsReopened } from "../../bridge/transport";
import { useAnalytics } from "../../services/analytics";
import { createEventRouter, useEventRouter, type AppServerEventHandlers, type AppServerEventRouter } from "./appServerEvents";
import { PINNED_KEY, readMap } from "./threadLocalMaps";
import { createThreadApprovals } from "./threadApprovals";
import { createThreadEvents } from "./threadEvents";
import { createThreadLifecycle } from "./threadLifecycle";
import { createThreadList } from "./threadList";
import { createThreadPersistence } from "./threadPersistence";
import { initialThreadState, statusOf, type ThreadState } from "./threadReducer";
import { createThreadRuntime, type ThreadsOptions } from "./threadRuntime";
import { createThreadStore, type ThreadStore, type ThreadStoreEvents } from "./threadStore";
import { onStorageChanged } from "../../lib/storage";
import { subscribeAppStopping } from "../../bridge/events";

function createThreads(options: ThreadsOptions) {
  const store = createThreadStore({ ...initialThreadState, pinnedAtByKey: readMap<number>(PINNED_KEY) });
  const runtime = createThreadRuntime(store, options);
  const persistence = createThreadPersistence(runtime);
  store.observe(persistence.onStoreChange);
  const list = createThreadList(runtime);
  const approvals = createThreadApprovals(runtime);
  const lifecycle = createThreadLifecycle(runtime, persistence);
  const events = createThreadEvents(runtime, { persistence, approvals, lifecycle });
  // `latest` is the newest state, for handlers that act on it; views select with `useThreadState`;
  // `events` is the store's channel, which `useThreadEvent` follows.
  const actions = { latest: store.latest, events: store.events, ensureHistoryBranch: persistence.ensureHistoryBranch, ...lifecycle.actions, ...list.actions, ...approvals.actions };
  // Each agent event is routed once; views that follow the events too join this routing.
  const router = createEventRouter(events.handlers);
  return { store, runtime, persistence, list, lifecycle, events, actions, router };
}

type Threads = ReturnType<typeof createThreads>;
export type ThreadActions = Threads["actions"];

interface ThreadsContextValue {
  store: ThreadStore;
  actions: ThreadActions;
  router: AppServerEventRouter;
}

const ThreadsContext = createContext<ThreadsContextValue | null>(null);

export type ThreadsProviderProps = Omit<ThreadsOptions, "analytics"> & { children: ReactNode };

export function ThreadsProvider({ children, ...props }: ThreadsProviderProps) {
  const analytics = useAnalytics();
  const options: ThreadsOptions = { ...props, analytics };
  const [threads] = useState(() => createThreads(options));
  useLayoutEffect(() => threads.runtime.setOptions(options));
  useEventRouter(threads.router);
  useThreadEffects(threads, options);
  const value = useMemo(() => ({ store: threads.store, actions: threads.actions, router: threads.router }), [threads]);
  return <ThreadsContext.Provider value={value}>{children}</ThreadsContext.Provider>;
}

// What follows the active workspace, the page's life and the event socket.
function useThreadEffects({ store, runtime, persistence, list, lifecycle, events }: Threads, options: ThreadsOptions) {
  const activeWorkspaceId = options.activeWorkspace?.id ?? null;
  const activeThreadId = useStoreState(store, (state) => activeThreadOf(state, activeWorkspaceId));

  // A workspace's stored history is read when it becomes active.
  useEffect(() => {
    if (activeWorkspaceId) void persistence.loadHistory(activeWorkspaceId);
  }, [activeWorkspaceId, persistence]);

  // Pinned threads of workspaces not opened yet are read from the store once the list is known, so that the
  // Pinned section shows them (names and all) after a reload without starting those workspaces' agents.
  const pinsRead = useRef(new Set<string>());
  const listedIds = options.workspaces.map((workspace) => workspace.id).join("\n");
  useEffect(() => {
    const listed = new Set(listedIds.split("\n"));
    const known = store.latest().threadsByWorkspace;
    for (const key of Object.keys(store.latest().pinnedAtByKey)) {
      const workspaceId = key.slice(0, key.indexOf(":"));
      if (!listed.has(workspaceId) || pinsRead.current.has(workspaceId) || (known[workspaceId]?.length ?? 0) > 0) continue;
      pinsRead.current.add(workspaceId);
      void persistence.loadHistory(workspaceId, true);
    }
  }, [listedIds, store, persistence]);

  // A save still waiting for the thread that was shown runs at once when another is shown.
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (shown.current && shown.current !== activeThreadId) persistence.flushSaves(false, shown.current);
    shown.current = activeThreadId;
    if (activeWorkspaceId && activeThreadId) void persistence.loadSessionStats(activeWorkspaceId, activeThreadId);
  }, [activeWorkspaceId, activeThreadId, persistence]);

  // The composer's model is part of what a save writes: a new model schedules the shown thread's save.
  const savedModel = useRef(options.model);
  useEffect(() => {
    if (savedModel.current === options.model) return;
    savedModel.current = options.model;
    if (activeThreadId && store.latest().itemsByThread[activeThreadId]?.length) persistence.scheduleSave(activeThreadId);
  }, [options.model, activeThreadId, store, persistence]);

  // The agent's own thread list of the active workspace once it is connected, so that earlier threads (and
  // their pins and custom names) are within reach, not only those started in this page.
  const activeConnected = options.activeWorkspace?.connected ?? false;
  useEffect(() => {
    const workspace = runtime.options().activeWorkspace;
    if (workspace && activeConnected) void list.actions.listThreadsForWorkspace(workspace);
  }, [activeWorkspaceId, activeConnected, runtime, list]);

  // Rate limits of the active workspace while it is connected.
  useEffect(() => {
    if (activeWorkspaceId && activeConnected) void lifecycle.refreshAccountRateLimits(activeWorkspaceId);
  }, [activeWorkspaceId, activeConnected, lifecycle]);

  // Pending saves go out when the page closes (as requests that outlive it), the program stops or the provider
  // goes away.
  useEffect(() => {
    const onHide = () => persistence.flushSaves(true);
    window.addEventListener("pagehide", onHide);
    const stopStopping = subscribeAppStopping(() => {
      persistence.flushSaves(false);
      runtime.flushLastActivity();
    });
    return () => {
      stopStopping();
      window.removeEventListener("pagehide", onHide);
      persistence.flushSaves(false);
      events.dispose();
    };
  }, [persistence, events, runtime]);

  // The message activity waiting to be written goes out when the page closes or the provider goes away.
  useEffect(() => {
    const onHide = () => runtime.flushLastActivity();
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      runtime.flushLastActivity();
    };
  }, [runtime]);

  // After the event socket comes back, events may have been missed: the active thread is read again
  // from the backend and its stored history, a turn that was running ends if its agent no longer runs it,
  // failed saves are written again, and queued approvals may belong to an agent that is gone.
  useEffect(
    () =>
      onEventsReopened(bridge(), () => {
        store.dispatch({ type: "markApprovalsStale" });
        persistence.retryFailedSaves();
        void lifecycle.settleTurnsAfterReconnect();
        const workspace = runtime.options().activeWorkspace;
        const threadId = workspace ? store.latest().activeThreadIdByWorkspace[workspace.id] : null;
        if (workspace) {
          void persistence.loadHistory(workspace.id);
          // A working thread is read again by settleTurnsAfterReconnect.
          if (threadId && !statusOf(store.latest(), threadId).isProcessing) void lifecycle.resumeThread(workspace.id, threadId, true);
        }
      }),
    [store, runtime, persistence, lifecycle],
  );

  // Names and pins changed by another window of the program.
  useEffect(() => onStorageChanged((key) => list.onStorageChanged(key)), [list]);
}

const activeThreadOf = (state: ThreadState, workspaceId: string | null) => (workspaceId ? (state.activeThreadIdByWorkspace[workspaceId] ?? null) : null);

function useThreadsContext(): ThreadsContextValue {
  const value = useContext(ThreadsContext);
  if (!value) throw new Error("Thread views need a ThreadsProvider above them.");
  return value;
}

// The thread operations; the same object for the provider's whole life.
export const useThreadActions = (): ThreadActions => useThreadsContext().actions;

// One part of the thread store as last published. `select` must answer the same value for the same
// state (a part of it, or a constant), so that a view renders only when its part changes. `deferred`: the part
// flips often while a thread streams (whether a thread is working turns off at each answer and on at the next
// item) and nothing waits on it: the view renders as a transition, in slices between the page's frames,
// instead of inside the render that draws the transcript.
export function useThreadState<T>(select: (state: ThreadState) => T, deferred = false): T {
  return useStoreState(useThreadsContext().store, select, deferred);
}

// Not useSyncExternalStore: its updates render synchronously inside the animation frame that publishes,
// while an ordinary state update renders in a task of its own, between the socket's messages, which
// keeps a streaming thread's throughput (see bench/page/thread_stream.bench.ts).
function useStoreState<T>(store: ThreadStore, select: (state: ThreadState) => T, deferred = false): T {
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  const value = select(store.published());
  const rendered = useRef({ select, value });
  useLayoutEffect(() => {
    rendered.current = { select, value };
  });
  useEffect(() => {
    // Also run once now: a publication between the render and this subscription is not missed.
    const check = () => {
      if (Object.is(rendered.current.select(store.published()), rendered.current.value)) return;
      if (deferred) startTransition(rerender);
      else rerender();
    };
    check();
    return store.subscribe(check);
  }, [store, deferred]);
  return value;
}

// Follows the agents' events while mounted, through the thread layer's one routing of each event; a new
// handler set replaces the old one.
export function useAppServerEvents(handlers: AppServerEventHandlers): void {
  const { router } = useThreadsContext();
  useEffect(() => router.join(handlers), [router, handlers]);
}

// The thread shown in a workspace.
export const useActiveThreadId = (workspaceId: string | null): string | null => useThreadState((state) => activeThreadOf(state, workspaceId));

// Follows one of the thread layer's events (threadStore.ts) while the calling view is mounted and gives a
// listener; the newest `listener` of each render is the one called.
export function useThreadEvent<K extends keyof ThreadStoreEvents>(name: K, listener: ThreadStoreEvents[K] | undefined): void {
  const { store } = useThreadsContext();
  const current = useRef(listener);
  useLayoutEffect(() => {
    current.current = listener;
  });
  const listening = listener !== undefined;
  useEffect(() => {
    if (!listening) return undefined;
    const relay = (...args: Parameters<ThreadStoreEvents[K]>) => (current.current as ((...args: Parameters<ThreadStoreEvents[K]>) => ReturnType<ThreadStoreEvents[K]>) | undefined)?.(...args);
    return store.events.on(name, relay as ThreadStoreEvents[K]);
  }, [store, name, listening]);
}
