// The thread store: the reducer's newest state, which every dispatch updates at once (so handlers
// always read the newest state), and the state the views render, published at most once per
// animation frame, so that a flood of streamed deltas costs one render per frame rather than one per
// delta. Views subscribe through `useThreadState` in ThreadsProvider.tsx. Beside the state, the store
// carries the thread layer's events (below), which the features that follow the threads subscribe to.
import type { WorkspaceInfo } from "../../bridge/types";
import { createEventChannel, type EventChannel } from "../../lib/eventChannel";
import { initialThreadState, threadReducer, type ThreadAction, type ThreadState } from "./threadReducer";

// A hidden page gets no animation frames; the timer publishes then.
const FALLBACK_MS = 100;

// What the thread layer tells the features that follow it, and asks of them, without naming them: the
// git panel refreshes on activity and changed files, the task supervisor reads a worktree's message first
// and each ended turn, and asks the pull-request flow to raise a task's pull request.
export type ThreadStoreEvents = {
  // A message or tool output came in or went out.
  messageActivity: () => void;
  // The agent changed files (150 ms after a file change or a turn's end).
  agentFilesChanged: () => void;
  // A turn ended, once per turn (not for a turn the user stopped), with the agent's last text.
  turnCompleted: (workspaceId: string, threadId: string, lastAgentText?: string) => void;
  // The user stopped a turn.
  turnInterrupted: (workspaceId: string, threadId: string, lastAgentText?: string) => void;
  // Asked before a worktree's message goes to its agent: the text the agent gets instead. While nobody
  // listens, the message goes as it is.
  beforeAgentMessage: (message: { workspace: WorkspaceInfo; threadId: string; userPrompt: string; images: string[] }) => Promise<{ agentText?: string } | void>;
  // Asked whether a workspace's turns are handed to the supervisor (plan mode stays off then).
  handoffEnabled: (workspaceId: string) => boolean;
  // Asked to raise the pull request of a task's worktree, reporting into `reportThreadId`; answers when done.
  raisePullRequest: (request: PullRequestRaise) => Promise<unknown>;
};

export interface PullRequestRaise {
  workspaceId: string;
  threadId: string;
  reportThreadId: string;
  taskId: string;
  repoId: string;
}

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
  events: EventChannel<ThreadStoreEvents>;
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
    events: createEventChannel<ThreadStoreEvents>("threads"),
  };
}
