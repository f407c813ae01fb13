// The active workspace's threads as tabs above the conversation, with "New thread": every earlier thread
// stays one click away, whichever agent it belongs to.
import { Loader2, MessageSquare, Plus } from "lucide-react";
import { useEffect, useRef } from "react";
import { Tooltip } from "../../components/Tooltip";
import type { ThreadSummary } from "./threadReducer";

export function ThreadTabs({
  threads,
  activeThreadId,
  processingIds,
  starting,
  onSelect,
  onNewThread,
}: {
  threads: ThreadSummary[];
  activeThreadId: string | null;
  processingIds: ReadonlySet<string>;
  starting: boolean;
  onSelect: (threadId: string) => void;
  onNewThread: () => void;
}) {
  // The shown thread's tab is scrolled into the list's view when it changes (a keyboard command can pick one
  // that is scrolled out).
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [activeThreadId]);
  return (
    <div className="flex h-9 shrink-0 items-center gap-1 border-b border-zinc-800 px-2">
      {/* More tabs than fit scroll within the list, which keeps "New thread" beside it in view. */}
      <div ref={list} role="tablist" aria-label="Threads" className="flex min-w-0 items-center gap-1 overflow-x-auto [scrollbar-width:none]">
        {threads.map((thread) => {
          const active = thread.id === activeThreadId;
          return (
            <button
              key={thread.id}
              type="button"
              role="tab"
              aria-selected={active}
              title={thread.name}
              onClick={() => onSelect(thread.id)}
              className={`flex max-w-[200px] shrink-0 items-center gap-1.5 rounded-md px-2 py-1 text-xs outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                active ? "bg-zinc-800 text-zinc-100" : "text-zinc-400 hover:bg-zinc-900 hover:text-zinc-200"
              }`}
            >
              {processingIds.has(thread.id) ? (
                <Loader2 size={12} aria-label="Working" className="shrink-0 animate-spin" />
              ) : (
                <MessageSquare size={12} aria-hidden className="shrink-0" />
              )}
              <span className="truncate">{thread.name}</span>
            </button>
          );
        })}
      </div>
      <Tooltip content="New thread">
        <button
          type="button"
          aria-label="New thread"
          disabled={starting}
          onClick={onNewThread}
          className="flex shrink-0 items-center gap-1 rounded-md px-2 py-1 text-xs text-zinc-400 outline-none hover:bg-zinc-900 hover:text-zinc-200 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50"
        >
          {starting ? <Loader2 size={12} className="animate-spin" aria-hidden /> : <Plus size={12} aria-hidden />}
          New thread
        </button>
      </Tooltip>
    </div>
  );
}
