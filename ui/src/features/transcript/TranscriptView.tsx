// The active thread's transcript: its items laid out in groups, drawn as a virtualised list that
// follows new content while the reader is near the bottom and stays put when they scrolled away.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { observeElementOffset, useVirtualizer } from "@tanstack/react-virtual";
import { ErrorBoundary } from "../../components/ErrorBoundary";
import type { ThreadItem } from "../threads";
import { MessageRow, StatusLine, StepList, warmMessage, type Provider, type SessionStats } from "./MessageRows";
import type { FileLinkHandlers, PullRequestRenderer } from "./rowContext";
import { ReasoningItemRow, ToolGroup, ToolItemRow } from "./ToolRows";
import { GroupRow, entryPlainText, followKey, isRun, keepEntries, layoutEntries, type Entry } from "./transcriptLayout";
import { useFileLinkActions } from "./useFileLinkActions";

// Distance from the bottom within which the view keeps following.
const FOLLOW_DISTANCE = 120;
// Entries on each side of the rendered ones whose text is parsed ahead.
const WARM_AHEAD = 30;

export interface TranscriptProps {
  threadId: string | null;
  items: ThreadItem[];
  provider: Provider | undefined;
  isProcessing: boolean;
  retryNotice?: string | null;
  sessionStarting: boolean;
  processingStartedAt: number | null;
  workspacePath: string;
  workspaceName: string;
  workspaceId: string;
  stats: SessionStats | null;
  prNumber?: number | null;
  // The card of a pull request an "opened pull request" step names.
  renderPullRequest?: PullRequestRenderer;
}

const EntryView = memo(function EntryView({
  entry,
  live,
  workspacePath,
  workspaceId,
  links,
  prNumber,
  provider,
  renderPullRequest,
}: {
  entry: Entry;
  live: boolean;
  workspacePath: string;
  workspaceId: string;
  links: FileLinkHandlers;
  prNumber?: number | null;
  provider: Provider;
  renderPullRequest?: PullRequestRenderer;
}) {
  if (isRun(entry)) {
    if (entry.type === "setup") return <StepList steps={entry.items} prNumber={prNumber} workspaceId={workspaceId} provider={provider} renderPullRequest={renderPullRequest} />;
    return <ToolGroup items={entry.items} toolCount={entry.toolCount} reasoningCount={entry.reasoningCount} live={live} workspacePath={workspacePath} links={links} />;
  }
  const item = entry;
  if (item.kind === "tool") return <ToolItemRow item={item} inGroup={false} workspacePath={workspacePath} links={links} />;
  if (item.kind === "reasoning") return <ReasoningItemRow item={item} links={links} />;
  if (item.kind === "setup") return <StepList steps={[item]} prNumber={prNumber} workspaceId={workspaceId} provider={provider} renderPullRequest={renderPullRequest} />;
  return <MessageRow item={item} links={links} />;
});

// A row that failed to draw: its text as it came, so that one message can never take the thread down.
function PlainEntry({ entry }: { entry: Entry }) {
  return (
    <div className="min-w-0 flex-1 text-sm break-words whitespace-pre-wrap text-zinc-300" data-row-fallback>
      {entryPlainText(entry)}
    </div>
  );
}

// A first guess of an entry's height before it is measured, from its kind and text length. The list asks for
// the guesses of every row it has not measured on each render: a short text's guess is made again each time,
// which costs less than keeping it; a long text's is kept with its item (items are immutable, so a streamed
// delta recomputes one guess, not all).
const KEPT_GUESS_LENGTH = 256;
const messageGuesses = new WeakMap<ThreadItem, number>();

function messageGuess(item: Extract<ThreadItem, { kind: "message" }>): number {
  let lines = 1 + Math.floor(item.text.length / 90);
  for (let at = item.text.indexOf("\n"); at >= 0; at = item.text.indexOf("\n", at + 1)) lines += 1;
  return item.role === "user" ? Math.min(200, 44 + 22 * lines) : 24 + 24 * lines;
}

function estimatedHeight(entry: Entry | undefined): number {
  if (!entry) return 60;
  if (isRun(entry)) return entry.type === "group" ? 40 : 12 + 22 * entry.items.length;
  if (entry.kind !== "message") return 56;
  if (entry.text.length < KEPT_GUESS_LENGTH) return messageGuess(entry);
  let guess = messageGuesses.get(entry);
  if (guess === undefined) {
    guess = messageGuess(entry);
    messageGuesses.set(entry, guess);
  }
  return guess;
}

export function providerOf(threadId: string | null, provider: Provider | undefined): Provider {
  if (threadId?.startsWith("claude-")) return "claude";
  return provider ?? "codex";
}

// The status line under the items: starting, working, or the finished session's figures.
function TranscriptStatus(props: TranscriptProps & { working: boolean }) {
  return (
    <StatusLine
      provider={providerOf(props.threadId, props.provider)}
      starting={props.sessionStarting}
      working={props.working}
      since={props.processingStartedAt}
      retryNotice={props.retryNotice ?? null}
      stats={props.stats}
      hasItems={props.items.length > 0}
    />
  );
}

export function TranscriptView(props: TranscriptProps) {
  if (props.items.length === 0) {
    const { workspacePath } = props;
    const name = props.workspaceName || workspacePath.replace(/\/+$/, "").split("/").pop() || workspacePath;
    return (
      <section aria-label="Thread" className="flex min-h-0 flex-1 flex-col items-center justify-center gap-3 p-6 text-center" data-testid="transcript">
        <p className="text-sm text-zinc-300">New chat in {name}</p>
        <TranscriptStatus {...props} working={props.isProcessing} />
      </section>
    );
  }
  // A list of its own per thread (of its workspace), made once the thread has items: it opens at the
  // thread's end without first drawing the rows where another thread (or the empty one) stood.
  return <TranscriptList key={`${props.workspaceId}:${props.threadId ?? ""}`} {...props} />;
}

function TranscriptList(props: TranscriptProps) {
  const { threadId, items, isProcessing, workspacePath } = props;
  const { openFileLink, showFileLinkMenu } = useFileLinkActions(workspacePath);
  const links = useMemo<FileLinkHandlers>(() => ({ onOpenFileLink: openFileLink, onOpenFileLinkMenu: showFileLinkMenu }), [openFileLink, showFileLinkMenu]);
  const laidOut = useRef<Entry[]>([]);
  const entries = useMemo(() => (laidOut.current = keepEntries(laidOut.current, layoutEntries(items))), [items]);
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);

  const loadingStep = useMemo(() => items.some((item) => item.kind === "setup" && item.state === "loading"), [items]);
  const working = isProcessing && !loadingStep;
  let liveGroup = -1;
  if (working) for (let index = entries.length - 1; index >= 0 && liveGroup < 0; index -= 1) if (entries[index] instanceof GroupRow) liveGroup = index;

  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => estimatedHeight(entries[index]),
    overscan: 3,
    getItemKey: (index) => entries[index]?.id ?? index,
    // A thread opens at its end, and scrolling renders without forcing a synchronous commit per event.
    // Before the list is measured, the window's height stands for its own, so that the first render
    // already fills the view.
    initialOffset: () => entries.length * 400,
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    useFlushSync: false,
    // The list hears the real offset only from scroll events: a thread too short to scroll sends none,
    // so the offset of such a thread is read once after the first frame as well. (A longer one is still
    // being moved to its end then: reading it early would draw its first rows for a frame.)
    observeElementOffset: (instance, report) => {
      const stop = observeElementOffset(instance, report);
      const frame = requestAnimationFrame(() => {
        const element = instance.scrollElement;
        if (element && element.scrollHeight <= element.clientHeight) report(element.scrollTop, false);
      });
      return () => {
        cancelAnimationFrame(frame);
        stop?.();
      };
    },
  });

  const toBottom = useCallback(() => {
    const element = scroller.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, []);
  // At the next frame, and again two frames later when the new rows have been measured. Reading the
  // list's height forces a layout, which the frame does anyway before it paints: many renders between two
  // frames (a streaming thread) then cost one.
  const followFrame = useRef(0);
  const followNow = useCallback(() => {
    if (!following.current || followFrame.current) return;
    followFrame.current = requestAnimationFrame(() => {
      followFrame.current = 0;
      if (!following.current) return;
      toBottom();
      requestAnimationFrame(() => requestAnimationFrame(() => following.current && toBottom()));
    });
  }, [toBottom]);
  useEffect(() => () => cancelAnimationFrame(followFrame.current), []);

  // Another thread: jump to its end at once and follow again.
  useLayoutEffect(() => {
    following.current = true;
    if (entries.length) virtualizer.scrollToIndex(entries.length - 1, { align: "end" });
    toBottom();
    followNow();
    // Only a change of thread moves the reader.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [threadId]);

  const lastKey = followKey(items.at(-1));
  useLayoutEffect(() => followNow(), [lastKey, isProcessing, followNow]);

  // Rows measured taller (or a group opened) keep the end in sight while following.
  useEffect(() => {
    const element = content.current;
    if (!element) return;
    const observer = new ResizeObserver(() => following.current && toBottom());
    observer.observe(element);
    return () => observer.disconnect();
  }, [toBottom, threadId, entries.length === 0]);

  // Whether the reader is near the bottom, read once a frame at its start: reading sizes inside every
  // scroll event would force a layout of rows the list has just changed.
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    let pending = 0;
    const check = () => {
      pending = 0;
      following.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_DISTANCE;
    };
    const onScroll = () => {
      if (!pending) pending = requestAnimationFrame(check);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      element.removeEventListener("scroll", onScroll);
      cancelAnimationFrame(pending);
    };
  }, [entries.length === 0]);

  // While the page is idle, the messages just outside the rendered rows are parsed ahead, so that
  // scrolling mounts them without parsing.
  const range = virtualizer.range;
  const firstShown = range?.startIndex ?? 0;
  const lastShown = range?.endIndex ?? 0;
  useEffect(() => {
    if (!entries.length || typeof requestIdleCallback !== "function") return;
    const order: number[] = [];
    for (let step = 1; step <= WARM_AHEAD; step += 1) order.push(firstShown - step, lastShown + step);
    let next = 0;
    let handle = 0;
    const work = (deadline: IdleDeadline) => {
      while (next < order.length && deadline.timeRemaining() > 2) {
        const entry = entries[order[next++]];
        if (entry && !isRun(entry)) warmMessage(entry, links);
      }
      if (next < order.length) handle = requestIdleCallback(work);
    };
    handle = requestIdleCallback(work);
    return () => cancelIdleCallback(handle);
  }, [entries, firstShown, lastShown, links]);

  const provider = providerOf(threadId, props.provider);
  const status = <TranscriptStatus {...props} working={working} />;

  const virtualRows = virtualizer.getVirtualItems();
  return (
    <section aria-label="Thread" className="min-h-0 flex-1 overflow-y-auto [overflow-anchor:none]" ref={scroller} data-testid="transcript">
      <div ref={content} className="mx-auto w-full max-w-3xl px-5 pt-4 pb-6" key={threadId ?? ""}>
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {virtualRows.map((row) => {
            const entry = entries[row.index];
            return (
              <div
                key={row.key}
                ref={virtualizer.measureElement}
                data-index={row.index}
                data-item-id={isRun(entry) ? undefined : entry.id}
                data-group-id={entry instanceof GroupRow ? entry.id : undefined}
                data-kind={isRun(entry) ? entry.type : entry.kind}
                className="absolute top-0 left-0 flex w-full pb-3 [contain:layout_style]"
                style={{ transform: `translateY(${row.start}px)` }}
              >
                <ErrorBoundary resetKey={entry} fallback={() => <PlainEntry entry={entry} />}>
                  <EntryView
                    entry={entry}
                    live={row.index === liveGroup}
                    workspacePath={workspacePath}
                    workspaceId={props.workspaceId}
                    links={links}
                    prNumber={props.prNumber}
                    provider={provider}
                    renderPullRequest={props.renderPullRequest}
                  />
                </ErrorBoundary>
              </div>
            );
          })}
        </div>
        {status}
      </div>
    </section>
  );
}
