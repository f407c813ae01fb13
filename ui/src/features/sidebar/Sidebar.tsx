// The left column: navigation to the home page's two modes, the pinned threads, the worktrees of every
// repository in the "In Progress" and "Done" groups, and the footer with the help and settings menu.
import { Archive, ChevronDown, Cloud, ChevronRight, CircleHelp, FolderGit2, GitBranch, GitPullRequest, ListTodo, Loader2, MessageSquare, MessagesSquare, Pin, Plus, ScrollText, Settings, TriangleAlert } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { subscribeMenuHelp, useBackendEvent } from "../../bridge/events";
import { openUrl, popupContextMenu, type ContextMenuItem } from "../../bridge/shell";
import type { DebugEntry } from "../../services/debugLog";
import { useHelpLinks } from "../../services/helpLinks";
import type { BranchPullRequestInfo, WorkspaceInfo } from "../../bridge/types";
import { KeyCaps } from "../../components/KeyCaps";
import { Tooltip } from "../../components/Tooltip";
import { threadKey, type ThreadState, type ThreadSummary, useThreadActions, useThreadState } from "../threads";
import {
  activityText,
  compactAge,
  GROUPS,
  groupRows,
  pinnedRows,
  readCollapsedGroups,
  waitingPendingWork,
  worktreeRows,
  type GroupId,
  type WorktreeRow,
} from "./sidebarModel";
import { FeedbackDialog } from "../feedback";
import { usePendingWork } from "./sidebarStores";
import { useSidebarPolls } from "./useSidebarPolls";
import { readStorage, writeStorage } from "../../lib/storage";

export type HomeMode = "new-task" | "repositories" | "cloud";
const COLLAPSED_KEY = "korvanth.collapsedWorktreeStatusGroups";

// The parts of the thread store the sidebar shows.
interface SidebarThreads {
  threadsByWorkspace: Record<string, ThreadSummary[]>;
  threadParentById: Record<string, string>;
  // The threads whose agent is working.
  processingIds: ReadonlySet<string>;
  activeThreadIdByWorkspace: Record<string, string | null>;
  progressTextByWorkspace: Record<string, string>;
  getPinTimestamp: (workspaceId: string, threadId: string) => number | null;
}

// The working threads' ids as one text: the same text until a thread starts or stops working, so that the
// statuses a stream changes on every frame (its timings, its last answer) do not redraw the sidebar.
const processingKey = (state: ThreadState) =>
  Object.keys(state.threadStatusById)
    .filter((id) => state.threadStatusById[id].isProcessing)
    .join("\n");

// A new record only when one of its parts changes, so that streaming into a thread does not redraw
// the sidebar.
function useSidebarThreads(): SidebarThreads {
  const threadsByWorkspace = useThreadState((state) => state.threadsByWorkspace);
  const threadParentById = useThreadState((state) => state.threadParentById);
  const processing = useThreadState(processingKey, true);
  const activeThreadIdByWorkspace = useThreadState((state) => state.activeThreadIdByWorkspace);
  const progressTextByWorkspace = useThreadState((state) => state.progressTextByWorkspace);
  const pinnedAtByKey = useThreadState((state) => state.pinnedAtByKey);
  return useMemo(
    () => ({
      threadsByWorkspace,
      threadParentById,
      processingIds: new Set(processing ? processing.split("\n") : []),
      activeThreadIdByWorkspace,
      progressTextByWorkspace,
      getPinTimestamp: (workspaceId: string, threadId: string) => pinnedAtByKey[threadKey(workspaceId, threadId)] ?? null,
    }),
    [threadsByWorkspace, threadParentById, processing, activeThreadIdByWorkspace, progressTextByWorkspace, pinnedAtByKey],
  );
}

export interface SidebarProps {
  // Beside the help menu (the account's plan button).
  footerExtra?: ReactNode;
  // Where the feedback dialog reports its sends.
  addDebugEntry?: (entry: DebugEntry) => void;
  workspaces: WorkspaceInfo[];
  activeWorkspaceId: string | null;
  homeMode: HomeMode | null; // null while a workspace is shown
  onSelectHome: (mode: HomeMode) => void;
  onActivateRow: (workspace: WorkspaceInfo) => void;
  onSelectThread: (workspaceId: string, threadId: string) => void;
  onNewWorktree: (repository: WorkspaceInfo) => void;
  onRenameWorktree: (worktree: WorkspaceInfo) => void;
  onArchiveWorktree: (worktree: WorkspaceInfo) => void;
  onRenameThread: (workspaceId: string, threadId: string, name: string) => void;
  onOpenSettings: () => void;
  // Pull requests the page learned of (raised, merged, loaded): they win over the sidebar's own poll.
  pullRequests?: Record<string, BranchPullRequestInfo | null>;
  // The cloud tasks' rows under the navigation (the cloud feature's, given by the app while the Cloud setting is on).
  // The user's cloud tasks, inside the "In Progress" and "Done" groups: each group's rows and their count.
  cloudRows?: Record<GroupId, { count: number; rows: ReactNode }>;
}

// The records that name a pull request, in the form the rows read.
function knownPullRequests(records: Record<string, BranchPullRequestInfo | null> | undefined) {
  const known: Record<string, { prNumber: number | null; prStatus: string | null }> = {};
  for (const [id, record] of Object.entries(records ?? {})) {
    if (record?.prNumber != null) known[id] = { prNumber: record.prNumber, prStatus: record.prStatus };
  }
  return known;
}

const activate = (action: () => void) => ({
  onClick: action,
  onKeyDown: (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      action();
    }
  },
});

export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  const { workspaces, activeWorkspaceId, homeMode } = props;
  const threads = useSidebarThreads();
  const { pinThread, unpinThread } = useThreadActions();
  const pending = usePendingWork();
  const rowsInput = useMemo(
    () => ({
      workspaces,
      threadsByWorkspace: threads.threadsByWorkspace,
      isProcessing: (id: string) => threads.processingIds.has(id),
      pending,
    }),
    [workspaces, threads.threadsByWorkspace, threads.processingIds, pending],
  );
  const worktreeIds = useMemo(() => workspaces.filter((entry) => entry.kind === "worktree").map((entry) => entry.id), [workspaces]);
  const polls = useSidebarPolls(worktreeIds);
  const rows = useMemo(
    () => worktreeRows({ ...rowsInput, taskTitles: polls.taskTitles, pullRequests: { ...polls.pullRequests, ...knownPullRequests(props.pullRequests) } }),
    [rowsInput, polls.taskTitles, polls.pullRequests, props.pullRequests],
  );
  const grouped = useMemo(() => groupRows(rows, polls.taskCreatedAt), [rows, polls.taskCreatedAt]);
  const waiting = waitingPendingWork(pending, workspaces);
  const pinned = useMemo(
    // `threads` is a new record whenever a pin changes.
    () => pinnedRows(threads.threadsByWorkspace, threads.threadParentById, threads.getPinTimestamp),
    [threads],
  );
  const body = useScrollMarks();

  const navItem = (mode: HomeMode, label: string, Icon: typeof ListTodo) => (
    <Tooltip content={label} command={mode === "new-task" ? "newWorkOpen" : undefined}>
      <button
        type="button"
        aria-current={homeMode === mode ? "page" : undefined}
        onClick={() => props.onSelectHome(mode)}
        className={`flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
          homeMode === mode ? "bg-zinc-800 text-zinc-100" : "text-zinc-300 hover:bg-zinc-900"
        }`}
      >
        <Icon size={15} aria-hidden /> {label}
      </button>
    </Tooltip>
  );

  const rowMenu = (event: MouseEvent, row: WorktreeRow) => {
    event.preventDefault();
    const items: ContextMenuItem[] = [{ text: "New worktree…", action: () => props.onNewWorktree(row.repository) }];
    // The row's conversation: the workspace's active thread, else its first one.
    const workspaceId = row.workspace.id;
    const thread =
      threads.threadsByWorkspace[workspaceId]?.find((entry) => entry.id === threads.activeThreadIdByWorkspace[workspaceId]) ??
      threads.threadsByWorkspace[workspaceId]?.[0];
    if (thread) {
      const pinned = threads.getPinTimestamp(workspaceId, thread.id) !== null;
      items.push(
        { separator: true },
        {
          text: pinned ? "Unpin thread" : "Pin thread",
          action: () => {
            if (!pinThread(workspaceId, thread.id)) unpinThread(workspaceId, thread.id);
          },
        },
        { text: "Rename thread…", action: () => props.onRenameThread(workspaceId, thread.id, thread.name) },
      );
    }
    if (row.workspace.kind === "worktree" && !row.isPrimary) {
      items.push(
        { separator: true },
        { text: "Rename branch…", action: () => props.onRenameWorktree(row.workspace) },
        { text: "Archive branch", action: () => props.onArchiveWorktree(row.workspace) },
      );
    }
    popupContextMenu(items, { x: event.clientX, y: event.clientY });
  };

  const cloudCount = (props.cloudRows?.active.count ?? 0) + (props.cloudRows?.done.count ?? 0);
  const hasRows = rows.length > 0 || waiting.length > 0 || cloudCount > 0;
  return (
    <aside aria-label="Sidebar" className="flex h-full min-h-0 flex-col bg-zinc-950">
      <nav className="space-y-0.5 p-2">
        {navItem("new-task", "New task", ListTodo)}
        {navItem("repositories", "Repository", FolderGit2)}
        {navItem("cloud", "Cloud", Cloud)}
      </nav>
      <div ref={body.ref} onScroll={body.onScroll} className={`sidebar-body min-h-0 flex-1 overflow-y-auto px-2 pb-2 ${body.classes}`}>
        {!hasRows ? (
          <p className="px-2.5 py-3 text-xs text-zinc-500">No repositories yet. Add one to get started.</p>
        ) : (
          <>
            {rows.length > 0 && pinned.length > 0 && (
              <PinnedThreads pinned={pinned} threads={threads} activeWorkspaceId={activeWorkspaceId} onSelectThread={props.onSelectThread} />
            )}
            <WorktreeGroups
              grouped={grouped}
              waiting={waiting}
              threads={threads}
              totals={polls.pushedTotals}
              activeWorkspaceId={activeWorkspaceId}
              onActivateRow={props.onActivateRow}
              onArchiveWorktree={props.onArchiveWorktree}
              onNewWorktree={props.onNewWorktree}
              rowMenu={rowMenu}
              cloudRows={props.cloudRows}
            />
          </>
        )}
      </div>
      <footer className="flex items-center gap-2 border-t border-zinc-800 p-2">
        <HelpMenu onOpenSettings={props.onOpenSettings} addDebugEntry={props.addDebugEntry} />
        {props.footerExtra}
      </footer>
    </aside>
  );
});

// The pinned threads with their descendants, each with its compact age.
function PinnedThreads({
  pinned,
  threads,
  activeWorkspaceId,
  onSelectThread,
}: {
  pinned: ReturnType<typeof pinnedRows>;
  threads: SidebarThreads;
  activeWorkspaceId: string | null;
  onSelectThread: (workspaceId: string, threadId: string) => void;
}) {
  return (
    <section aria-label="Pinned" className="mb-2">
      <h3 className="px-2.5 pt-2 pb-1 text-[11px] font-medium tracking-wide text-zinc-500 uppercase">Pinned</h3>
      <ul className="space-y-px">
        {pinned.map(({ workspaceId, thread, depth, isRoot }) => {
          const active = workspaceId === activeWorkspaceId && threads.activeThreadIdByWorkspace[workspaceId] === thread.id;
          return (
            <li key={`${workspaceId}:${thread.id}`}>
              <div
                role="button"
                tabIndex={0}
                aria-current={active ? "true" : undefined}
                onContextMenu={(event) => event.preventDefault()}
                {...activate(() => onSelectThread(workspaceId, thread.id))}
                style={{ paddingLeft: 10 + depth * 14 }}
                className={`flex cursor-default items-center gap-1.5 rounded-md py-1 pr-2.5 text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                  active ? "bg-zinc-800 text-zinc-100" : "text-zinc-300 hover:bg-zinc-900"
                }`}
              >
                {isRoot && (
                  <Pin size={12} aria-label="Pinned" role="img" className="shrink-0 text-zinc-400" />
                )}
                <span className="min-w-0 flex-1 truncate">{thread.name}</span>
                <PinnedAge threadId={thread.id} updatedAt={thread.updatedAt} />
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// A pinned thread's compact age, from its last answer: it renders only when the text it shows changes, not
// at every answer of a stream.
function PinnedAge({ threadId, updatedAt }: { threadId: string; updatedAt: number }) {
  const age = useThreadState((state) => compactAge(state.lastAgentMessageByThread[threadId]?.timestamp ?? updatedAt, Date.now()));
  return <span className="shrink-0 text-[11px] text-zinc-500">{age}</span>;
}

// The worktree rows in their groups ("In Progress", "Done"), each group collapsible (kept in local storage);
// the work waiting for its worktree shows first in the active group.
function WorktreeGroups({
  grouped,
  waiting,
  threads,
  totals,
  activeWorkspaceId,
  onActivateRow,
  onArchiveWorktree,
  onNewWorktree,
  rowMenu,
  cloudRows,
}: {
  cloudRows?: SidebarProps["cloudRows"];
  grouped: ReturnType<typeof groupRows>;
  waiting: ReturnType<typeof waitingPendingWork>;
  threads: SidebarThreads;
  totals: Record<string, { additions: number; deletions: number }>;
  activeWorkspaceId: string | null;
  onActivateRow: (workspace: WorkspaceInfo) => void;
  onArchiveWorktree: (worktree: WorkspaceInfo) => void;
  onNewWorktree: (repository: WorkspaceInfo) => void;
  rowMenu: (event: MouseEvent, row: WorktreeRow) => void;
}) {
  const [collapsed, setCollapsed] = useState(() => readCollapsedGroups(readStorage(COLLAPSED_KEY)));
  const toggleGroup = (id: GroupId) => {
    const next = new Set(collapsed);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setCollapsed(next);
    writeStorage(COLLAPSED_KEY, JSON.stringify([...next]));
  };
  return (
    <>
      {GROUPS.map(({ id, label }) => {
        const list = grouped[id];
        const shownWaiting = id === "active" ? waiting : [];
        const cloud = cloudRows?.[id] ?? { count: 0, rows: null };
        if (list.length === 0 && shownWaiting.length === 0 && cloud.count === 0) return null;
        const isCollapsed = collapsed.has(id);
        return (
          <section key={id} aria-label={label} className="mb-1">
            <div
              role="button"
              tabIndex={0}
              aria-label={`${isCollapsed ? "Expand" : "Collapse"} group`}
              aria-expanded={!isCollapsed}
              {...activate(() => toggleGroup(id))}
              className="flex cursor-default items-center gap-1 rounded-md px-1.5 pt-2 pb-1 text-[11px] font-medium tracking-wide text-zinc-500 uppercase outline-none hover:text-zinc-300 focus-visible:ring-2 focus-visible:ring-zinc-500"
            >
              {isCollapsed ? <ChevronRight size={12} aria-hidden /> : <ChevronDown size={12} aria-hidden />}
              {label}
              <span className="ml-auto font-normal normal-case">{list.length + shownWaiting.length + cloud.count}</span>
            </div>
            {!isCollapsed && (
              <ul aria-label={`${label} worktrees`} className="space-y-px">
                {shownWaiting.map((entry) => (
                  <li key={entry.id} className="flex items-center gap-2 rounded-md px-2.5 py-1.5 text-sm text-zinc-400">
                    <Loader2 size={13} aria-hidden className="shrink-0 animate-spin" />
                    <span className="truncate">{entry.label}</span>
                  </li>
                ))}
                {list.map((row) => (
                  <WorktreeRowView
                    key={row.workspace.id}
                    row={row}
                    active={row.workspace.id === activeWorkspaceId}
                    activity={activityText(threads.progressTextByWorkspace[row.workspace.id], row.status)}
                    totals={totals[row.workspace.id]}
                    onActivate={() => onActivateRow(row.workspace)}
                    onArchive={() => onArchiveWorktree(row.workspace)}
                    onNewWorktree={() => onNewWorktree(row.repository)}
                    onContextMenu={(event) => rowMenu(event, row)}
                  />
                ))}
                {cloud.rows}
              </ul>
            )}
          </section>
        );
      })}
    </>
  );
}

function WorktreeRowView({
  row,
  active,
  activity,
  totals,
  onActivate,
  onArchive,
  onNewWorktree,
  onContextMenu,
}: {
  row: WorktreeRow;
  active: boolean;
  activity: string | null;
  totals: { additions: number; deletions: number } | undefined;
  onActivate: () => void;
  onArchive: () => void;
  onNewWorktree: () => void;
  onContextMenu: (event: MouseEvent) => void;
}) {
  const canArchive = row.workspace.kind === "worktree" && !row.isPrimary;
  const prMark =
    row.status === "pr-created" ? (
      <GitPullRequest size={13} aria-label="Pull request open" className="shrink-0 text-emerald-400" />
    ) : row.status === "pr-merged" ? (
      <GitPullRequest size={13} aria-label="Pull request merged" className="shrink-0 text-purple-400" />
    ) : null;
  return (
    <li>
      <div
        role="button"
        tabIndex={0}
        data-testid="worktree-row"
        aria-current={active ? "true" : undefined}
        onContextMenu={onContextMenu}
        {...activate(onActivate)}
        className={`group flex cursor-default flex-col rounded-md px-2.5 py-1.5 outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
          active ? "bg-zinc-800" : "hover:bg-zinc-900"
        }`}
      >
        <span className="flex min-w-0 items-center gap-1.5 text-sm text-zinc-100">
          <GitBranch size={13} aria-hidden className="shrink-0 text-zinc-500" />
          <span className="min-w-0 flex-1 truncate">{row.label}</span>
          {prMark && <span className="group-focus-within:hidden group-hover:hidden">{prMark}</span>}
          {canArchive ? (
            <RowAction label="Archive branch" tooltip="Archive" onAction={onArchive}>
              <Archive size={12} aria-hidden />
            </RowAction>
          ) : (
            <RowAction label="New worktree" tooltip="New worktree" onAction={onNewWorktree}>
              <Plus size={13} aria-hidden />
            </RowAction>
          )}
        </span>
        {row.workspace.folderProblem ? (
          <span role="status" title={row.workspace.folderProblem} className="flex min-w-0 items-center gap-1.5 pl-5 text-xs text-amber-400">
            <TriangleAlert size={12} aria-hidden className="shrink-0" />
            <span className="truncate">{row.workspace.folderProblem}</span>
          </span>
        ) : (
          <span className="flex min-w-0 items-center gap-1.5 pl-5 text-xs text-zinc-500">
            {activity ? (
              <span aria-live="polite" className="shimmer-text truncate">
                {activity}
                <span className="shimmer-band" data-text={activity} aria-hidden />
              </span>
            ) : (
              totals &&
              (totals.additions !== 0 || totals.deletions !== 0) && (
                <span aria-label={`${totals.additions} additions, ${totals.deletions} deletions`} className="shrink-0 tabular-nums">
                  <span className="text-emerald-400">+{totals.additions}</span> <span className="text-red-400">−{totals.deletions}</span>
                </span>
              )
            )}
            {/* A repository listed through its primary worktree names its branch instead of itself again. */}
            <span className="truncate">{row.label === row.repositoryName && row.isPrimary ? (row.workspace.worktree?.branch ?? row.repositoryName) : row.repositoryName}</span>
          </span>
        )}
      </div>
    </li>
  );
}

// A small button that shows while the row is hovered or focused; it does not also activate the row.
function RowAction({ label, tooltip, onAction, children }: { label: string; tooltip: string; onAction: () => void; children: React.ReactNode }) {
  return (
    <Tooltip content={tooltip}>
      <button
        type="button"
        aria-label={label}
        onClick={(event) => {
          event.stopPropagation();
          onAction();
        }}
        onKeyDown={(event) => event.stopPropagation()}
        className="hidden h-5 w-5 shrink-0 items-center justify-center rounded text-zinc-400 outline-none group-focus-within:flex group-hover:flex hover:bg-zinc-700 hover:text-zinc-100 focus-visible:ring-2 focus-visible:ring-zinc-500"
      >
        {children}
      </button>
    </Tooltip>
  );
}

function HelpMenu({ onOpenSettings, addDebugEntry }: { onOpenSettings: () => void; addDebugEntry?: (entry: DebugEntry) => void }) {
  const item = "flex cursor-default items-center justify-between gap-4 rounded px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-zinc-800";
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  // Set when an item opens a dialog: the closing menu then leaves the focus to the dialog instead of taking it
  // back to its trigger.
  const focusLeavesMenu = useRef(false);
  // The build's help addresses; the window's Help menu offers the same entries and asks here to act on them.
  const links = useHelpLinks();
  useBackendEvent(subscribeMenuHelp, (entry) => {
    if (entry === "feedback") setFeedbackOpen(true);
    else if (entry === "changelog" && links.changelog) void openUrl(links.changelog);
    else if (entry === "community" && links.community) void openUrl(links.community);
  });
  return (
    <>
    {feedbackOpen && <FeedbackDialog onClose={() => setFeedbackOpen(false)} addDebugEntry={addDebugEntry} />}
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label="Help and settings"
          className="flex h-8 w-8 items-center justify-center rounded-full border border-zinc-800 text-zinc-400 outline-none hover:bg-zinc-900 hover:text-zinc-100 focus-visible:ring-2 focus-visible:ring-zinc-500"
        >
          <CircleHelp size={16} aria-hidden />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          side="top"
          align="start"
          sideOffset={6}
          onCloseAutoFocus={(event) => {
            if (focusLeavesMenu.current) event.preventDefault();
            focusLeavesMenu.current = false;
          }}
          className="z-50 min-w-48 rounded-md border border-zinc-700 bg-zinc-900 p-1 shadow-lg"
        >
          <DropdownMenu.Item className={item} onSelect={onOpenSettings}>
            <span className="flex items-center gap-2">
              <Settings size={14} aria-hidden /> Settings
            </span>
            <KeyCaps command="settingsOpen" />
          </DropdownMenu.Item>
          <DropdownMenu.Item
            className={item}
            onSelect={() => {
              focusLeavesMenu.current = true;
              setFeedbackOpen(true);
            }}
          >
            <span className="flex items-center gap-2">
              <MessageSquare size={14} aria-hidden /> Feedback
            </span>
          </DropdownMenu.Item>
          {links.changelog && (
            <DropdownMenu.Item className={item} onSelect={() => void openUrl(links.changelog!)}>
              <span className="flex items-center gap-2">
                <ScrollText size={14} aria-hidden /> Changelog
              </span>
            </DropdownMenu.Item>
          )}
          {links.community && (
            <DropdownMenu.Item className={item} onSelect={() => void openUrl(links.community!)}>
              <span className="flex items-center gap-2">
                <MessagesSquare size={14} aria-hidden /> Join Discord
              </span>
            </DropdownMenu.Item>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
    </>
  );
}

// "fade-top" while scrolled away from the top, "fade-bottom" while more lies below, and "scrolling"
// until a second after the last scroll.
function useScrollMarks() {
  const ref = useRef<HTMLDivElement>(null);
  const [marks, setMarks] = useState({ top: false, bottom: false, scrolling: false });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const measure = (scrolling: boolean) => {
    const element = ref.current;
    if (!element) return;
    const top = element.scrollTop > 0;
    const bottom = element.scrollTop + element.clientHeight < element.scrollHeight - 1;
    setMarks((current) => (current.top === top && current.bottom === bottom && current.scrolling === scrolling ? current : { top, bottom, scrolling }));
  };
  useEffect(() => {
    measure(false);
    const observer = new ResizeObserver(() => measure(false));
    if (ref.current) observer.observe(ref.current);
    return () => {
      observer.disconnect();
      clearTimeout(timer.current);
    };
  }, []);
  return {
    ref,
    onScroll: () => {
      measure(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => measure(false), 1000);
    },
    classes: [marks.top && "fade-top", marks.bottom && "fade-bottom", marks.scrolling && "scrolling"].filter(Boolean).join(" "),
  };
}
