// The active thread's transcript: its items laid out in groups, drawn as a virtualised list that
// follows new content while the reader is near the bottom and stays put when they scrolled away.
import { memo, useMemo, useRef } from "react";
import { ErrorBoundary } from "../../components/ErrorBoundary";
import { firstChangedIndex, type ItemSeq } from "../threads";
import { MessageRow, StatusLine, StepList, type Provider, type SessionStats } from "./MessageRows";
import type { FileLinkHandlers, PullRequestRenderer } from "./rowContext";
import { ReasoningItemRow, ToolGroup, ToolItemRow } from "./ToolRows";
import { GroupRow, emptyLayout, entryPlainText, followKey, isRun, relayout, type Entry, type Layout } from "./transcriptLayout";
import { useFollowEnd, useTranscriptRows, useWarmAhead } from "./transcriptScroll";
import { useFileLinkActions } from "./useFileLinkActions";

export interface TranscriptProps {
  threadId: string | null;
  items: ItemSeq;
  // Agent messages whose text is still streaming in: drawn as plain text until they complete.
  streamingIds?: Readonly<Record<string, true>>;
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
  // Shows a workspace file in the page's file viewer.
  onOpenFileInPage?: (path: string) => void;
  // Opens the settings where an agent's API key is set.
  onOpenAgentSettings?: () => void;
}

const EntryView = memo(function EntryView({
  entry,
  live,
  streaming,
  workspacePath,
  workspaceId,
  links,
  prNumber,
  provider,
  renderPullRequest,
}: {
  entry: Entry;
  live: boolean;
  streaming: boolean;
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
  return <MessageRow item={item} links={links} streaming={streaming} />;
});

// A row that failed to draw: its text as it came, so that one message can never take the thread down.
function PlainEntry({ entry }: { entry: Entry }) {
  return (
    <div className="min-w-0 flex-1 text-sm break-words whitespace-pre-wrap text-zinc-300" data-row-fallback>
      {entryPlainText(entry)}
    </div>
  );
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
  const { openFileLink, showFileLinkMenu } = useFileLinkActions(workspacePath, props.onOpenFileInPage);
  const { onOpenAgentSettings } = props;
  const links = useMemo<FileLinkHandlers>(
    () => ({ onOpenFileLink: openFileLink, onOpenFileLinkMenu: showFileLinkMenu, onOpenAgentSettings }),
    [openFileLink, showFileLinkMenu, onOpenAgentSettings],
  );
  // The layout is carried from render to render: a change lays out the items from the first changed one on.
  const kept = useRef<Layout | null>(null);
  const layout = useMemo(() => {
    const current = (kept.current ??= emptyLayout());
    return relayout(current, items, firstChangedIndex(current.items, items));
  }, [items]);
  const { entries } = layout;
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);

  const working = isProcessing && layout.loadingSteps === 0;
  const liveGroup = working ? layout.lastGroup : -1;

  const list = useTranscriptRows(layout, scroller);

  useFollowEnd({ scroller, content, following, entries, threadId, lastKey: followKey(items.at(-1)), isProcessing });

  useWarmAhead(layout, list.range, links);

  const provider = providerOf(threadId, props.provider);
  const status = <TranscriptStatus {...props} working={working} />;

  return (
    <section aria-label="Thread" className="min-h-0 flex-1 overflow-y-auto [overflow-anchor:none]" ref={scroller} data-testid="transcript">
      <div ref={content} className="mx-auto w-full max-w-3xl px-5 pt-4 pb-6" key={threadId ?? ""}>
        <div className="relative w-full" style={{ height: list.totalSize }}>
          {list.rows.map((row) => {
            const entry = entries[row.index];
            return (
              <div
                key={row.key}
                ref={list.measureElement}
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
                    streaming={!isRun(entry) && isProcessing && Boolean(props.streamingIds?.[entry.id])}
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
