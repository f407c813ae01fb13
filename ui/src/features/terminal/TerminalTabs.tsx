// The terminal panel's tabs: one per shell of the workspace, each with its close button, and "New terminal".
import { Plus, X } from "lucide-react";
import type { Terminals } from "./useTerminals";

export function TerminalTabs({
  workspaceId,
  tabs,
  activeId,
  terminals,
}: {
  workspaceId: string;
  tabs: Array<{ id: string; title: string }>;
  activeId: string | null;
  terminals: Terminals;
}) {
  return (
    <div role="tablist" aria-label="Terminals" className="flex shrink-0 items-center gap-1 overflow-x-auto border-b border-zinc-800 px-2 py-1">
      {tabs.map((tab) => (
        <div key={tab.id} className={`flex items-center rounded-md text-xs ${tab.id === activeId ? "bg-zinc-800 text-zinc-100" : "text-zinc-400 hover:bg-zinc-900"}`}>
          <button type="button" role="tab" aria-selected={tab.id === activeId} onClick={() => terminals.selectTab(workspaceId, tab.id)} className="px-2 py-1 outline-none focus-visible:ring-2 focus-visible:ring-zinc-500">
            {tab.title}
          </button>
          <button
            type="button"
            aria-label={`Close ${tab.title}`}
            onClick={() => terminals.closeTab(workspaceId, tab.id)}
            className="mr-1 flex h-4 w-4 items-center justify-center rounded text-zinc-500 hover:bg-zinc-700 hover:text-zinc-100"
          >
            <X size={11} aria-hidden />
          </button>
        </div>
      ))}
      <button
        type="button"
        aria-label="New terminal"
        onClick={() => terminals.addTab(workspaceId)}
        className="flex h-6 w-6 items-center justify-center rounded-md text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100"
      >
        <Plus size={13} aria-hidden />
      </button>
    </div>
  );
}
