// The "Scratchpad" tab: a plain Markdown note for the branch, one text area per branch so that undo
// history stays with its branch.
import type { ScratchpadState } from "./useScratchpad";

export function ScratchpadPanel({ target, content, isLoading, error, onChange }: ScratchpadState) {
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="scratchpad">
      {error && (
        <p role="alert" className="shrink-0 border-b border-zinc-800 px-3 py-1.5 text-xs break-words text-red-400">
          {error}
        </p>
      )}
      {isLoading ? (
        <p className="m-auto text-sm text-zinc-500">Loading scratchpad…</p>
      ) : (
        <textarea
          key={target?.branchId ?? "scratchpad-empty"}
          aria-label="Scratchpad"
          spellCheck
          value={content}
          placeholder="Start writing…"
          onChange={(event) => onChange(event.target.value)}
          className="min-h-0 flex-1 resize-none bg-transparent p-3 font-mono text-sm leading-[1.6] text-zinc-100 outline-none placeholder:text-zinc-500"
        />
      )}
    </div>
  );
}
