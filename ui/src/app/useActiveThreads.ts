// What the frame shows of the active workspace's threads, and the session tabs the keyboard cycles through: the list, the one shown, a
// session start, the shown thread's name and plan. Each part renders the frame only when it changes. Which
// threads are working is read by the views that show it (`useProcessingIds`, `useThreadProcessing`): it flips
// at each answer of a stream, and the whole frame would render with it.
import { useMemo } from "react";
import type { WorkspaceList } from "../features/sidebar";
import { useTerminals } from "../features/terminal";
import { statusOf, useActiveThreadId, useThreadState, type ThreadSummary } from "../features/threads";
import type { DebugEntry } from "../services/debugLog";
import type { SessionTab } from "./keyboard/sessionTabs";

// Until a workspace has threads there are none.
const NO_THREADS: ThreadSummary[] = [];

export type ActiveThreads = ReturnType<typeof useActiveThreads>;

export function useActiveThreads(activeWorkspaceId: string | null) {
  const activeThreadId = useActiveThreadId(activeWorkspaceId);
  const threads = useThreadState((state) => (activeWorkspaceId ? state.threadsByWorkspace[activeWorkspaceId] : undefined)) ?? NO_THREADS;
  const sessionStarting = useThreadState((state) => (activeWorkspaceId ? Boolean(state.sessionStartingByWorkspace[activeWorkspaceId]) : false));
  const plan = useThreadState((state) => (activeThreadId ? (state.planByThread[activeThreadId] ?? null) : null));
  const name = threads.find((thread) => thread.id === activeThreadId)?.name ?? null;
  return { activeThreadId, threads, sessionStarting, plan, name };
}

// Which of these threads are working: a new set only when one starts or stops.
export function useProcessingIds(threads: ThreadSummary[]): ReadonlySet<string> {
  const key = useThreadState(
    (state) => threads.filter((thread) => statusOf(state, thread.id).isProcessing).map((thread) => thread.id).join(" "),
    true,
  );
  return useMemo(() => new Set(key ? key.split(" ") : []), [key]);
}

// Whether a thread is working; `when` false answers false without following the thread.
export const useThreadProcessing = (threadId: string | null, when = true): boolean =>
  useThreadState((state) => (when && threadId ? statusOf(state, threadId).isProcessing : false), true);

// The session tabs of the keyboard commands: the workspace's threads in list order, the active one first
// when the list lacks it, then its terminals.
function sessionTabsOf(threads: ThreadSummary[], activeThreadId: string | null, terminalIds: string[]): SessionTab[] {
  const tabs: SessionTab[] = threads.map((thread) => ({ kind: "thread", id: thread.id }));
  if (activeThreadId && !threads.some((thread) => thread.id === activeThreadId)) tabs.unshift({ kind: "thread", id: activeThreadId });
  return [...tabs, ...terminalIds.map((id): SessionTab => ({ kind: "terminal", id }))];
}

// Every workspace's terminals, and the session tabs of the keyboard commands over the active workspace's
// threads and terminals: the current one is the shown terminal while the terminal panel is visible.
export function useSessionTabs(workspaces: WorkspaceList, threads: ActiveThreads, terminalPanelShown: boolean, addDebugEntry: (entry: DebugEntry) => void) {
  const { activeWorkspace, activeWorkspaceId } = workspaces;
  const { activeThreadId } = threads;
  const terminals = useTerminals(
    useMemo(() => workspaces.workspaces.map((workspace) => workspace.id), [workspaces.workspaces]),
    addDebugEntry,
  );
  const activeTerminals = terminals.of(activeWorkspaceId);
  const terminalVisible = activeWorkspace !== null && terminalPanelShown;
  const sessionTabs = useMemo(
    () => sessionTabsOf(threads.threads, activeThreadId, activeTerminals.tabs.map((tab) => tab.id)),
    [threads.threads, activeThreadId, activeTerminals.tabs],
  );
  const currentSessionTab: SessionTab | null =
    terminalVisible && activeTerminals.activeId ? { kind: "terminal", id: activeTerminals.activeId } : activeThreadId ? { kind: "thread", id: activeThreadId } : null;
  return {
    terminals,
    // What the keyboard commands need of them.
    commands: {
      sessionTabs,
      currentSessionTab,
      terminalVisible,
      addTerminal: () => activeWorkspaceId && terminals.addTab(activeWorkspaceId),
      selectTerminal: (id: string) => activeWorkspaceId && terminals.selectTab(activeWorkspaceId, id),
    },
  };
}
