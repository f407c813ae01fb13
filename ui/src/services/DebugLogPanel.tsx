import { Copy, Trash2 } from "lucide-react";
import { formatDebugPayload, formatDebugTime, type DebugLog } from "./debugLog";

const badgeColour = {
  error: "bg-red-500/20 text-red-300",
  stderr: "bg-amber-500/20 text-amber-300",
  client: "bg-zinc-700 text-zinc-300",
  server: "bg-zinc-700 text-zinc-300",
  event: "bg-zinc-700 text-zinc-300",
} as const;

export function DebugLogPanel({ log }: { log: DebugLog }) {
  return (
    <section className="flex min-h-0 flex-1 flex-col rounded-lg border border-zinc-800 bg-zinc-900/60" aria-label="Debug">
      <header className="flex items-center justify-between border-b border-zinc-800 px-3 py-2">
        <h2 className="text-sm font-semibold">Debug</h2>
        <div className="flex gap-2">
          <button type="button" className="btn" onClick={() => void log.copy()}>
            <Copy size={14} aria-hidden /> Copy
          </button>
          <button type="button" className="btn" onClick={log.clear}>
            <Trash2 size={14} aria-hidden /> Clear
          </button>
        </div>
      </header>
      <div className="min-h-0 flex-1 overflow-auto px-3 py-2 font-mono text-xs">
        {log.entries.length === 0 ? (
          <p className="text-zinc-500">No debug events yet.</p>
        ) : (
          log.entries.map((entry) => (
            <div key={entry.id} className="border-b border-zinc-800/60 py-1.5 last:border-0">
              <span className={`mr-2 rounded px-1 text-[10px] uppercase ${badgeColour[entry.source]}`}>
                {entry.source}
              </span>
              <span className="mr-2 text-zinc-500">{formatDebugTime(entry.timestamp)}</span>
              <span className="font-bold">{entry.label}</span>
              {entry.payload !== undefined && (
                <pre className="mt-1 whitespace-pre-wrap break-words text-zinc-400">{formatDebugPayload(entry.payload)}</pre>
              )}
            </div>
          ))
        )}
      </div>
    </section>
  );
}
