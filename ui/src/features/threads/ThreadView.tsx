// The conversation of the active workspace: its items in order, newest in sight. Agent text is shown
// as plain text.
import { memo, useEffect, useRef } from "react";
import type { WorkspaceInfo } from "../../bridge/types";
import type { ThreadItem } from "./threadItems";

// Rows are redrawn only when their item changed: a streamed delta touches one row.
const ItemRow = memo(function ItemRow({ item }: { item: ThreadItem }) {
  switch (item.kind) {
    case "message":
      return item.role === "user" ? (
        <div className="ml-auto max-w-[80%] rounded-lg bg-zinc-800 px-3 py-2 text-sm whitespace-pre-wrap text-zinc-100" data-role="user">
          {item.text}
        </div>
      ) : item.text.trim() ? (
        <div className="text-sm whitespace-pre-wrap text-zinc-200" data-role="assistant">
          {item.text}
        </div>
      ) : null;
    case "reasoning":
      return item.summary || item.content ? <div className="text-xs whitespace-pre-wrap text-zinc-500 italic">{item.summary || item.content}</div> : null;
    case "tool":
      return (
        <details className="rounded-md border border-zinc-800 bg-zinc-900/60 px-2 py-1 text-xs">
          <summary className="cursor-pointer text-zinc-300">
            {item.title} {item.status && <span className="text-zinc-500">· {item.status}</span>}
          </summary>
          {item.detail && <p className="mt-1 text-zinc-500">{item.detail}</p>}
          {item.output && <pre className="mt-1 max-h-64 overflow-auto whitespace-pre-wrap text-zinc-300">{item.output}</pre>}
        </details>
      );
    case "review":
      return <div className="text-xs text-zinc-400">{item.state === "started" ? "Review started" : "Review completed"}</div>;
    case "setup":
      return <div className="text-xs text-zinc-400">{item.text}</div>;
    case "error":
      return (
        <div role="alert" className="rounded-md border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-200">
          {item.text}
        </div>
      );
  }
});

export function ThreadView({ workspace, items, isProcessing }: { workspace: WorkspaceInfo; items: ThreadItem[]; isProcessing: boolean }) {
  const end = useRef<HTMLDivElement>(null);
  const last = items.at(-1);
  useEffect(() => {
    end.current?.scrollIntoView({ block: "end" });
  }, [items.length, last]);
  if (items.length === 0) {
    return (
      <section aria-label="Thread" className="flex min-h-0 flex-1 flex-col items-center justify-center gap-1 p-6 text-center">
        <p className="text-sm text-zinc-300">{workspace.name}</p>
        <p className="font-mono text-xs text-zinc-500">{workspace.path}</p>
        <p className="mt-3 text-xs text-zinc-500">{isProcessing ? "Working…" : "No messages yet."}</p>
      </section>
    );
  }
  return (
    <section aria-label="Thread" className="flex min-h-0 flex-1 flex-col gap-3 overflow-auto p-4" data-testid="transcript">
      {items.map((item) => (
        <div key={item.id} data-item-id={item.id} data-kind={item.kind} className="flex">
          <ItemRow item={item} />
        </div>
      ))}
      {isProcessing && <p className="text-xs text-zinc-500">Working…</p>}
      <div ref={end} />
    </section>
  );
}
