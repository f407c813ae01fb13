// The right column: the panel of the chosen mode, the plan panel below it, and the activity bar that
// switches modes. Collapsed, only the activity bar shows.
import { FileText, GitBranch, ListChecks, NotebookPen, SquareTerminal } from "lucide-react";
import type { ReactNode } from "react";
import { Tooltip } from "../components/Tooltip";
import { ResizeHandle } from "./ResizeHandle";
import type { RightPanelMode } from "./workbenchFrame";

const MODES: Array<{ mode: RightPanelMode; label: string; icon: typeof GitBranch }> = [
  { mode: "git", label: "Changes", icon: GitBranch },
  { mode: "files", label: "Files", icon: FileText },
  { mode: "checklist", label: "Checks", icon: ListChecks },
  { mode: "scratchpad", label: "Scratchpad", icon: NotebookPen },
  { mode: "terminal", label: "Terminal", icon: SquareTerminal },
];

export const rightPanelLabel = (mode: RightPanelMode) => MODES.find((entry) => entry.mode === mode)!.label;

export function RightPanel({
  mode,
  collapsed,
  scratchpadEnabled,
  onSelectMode,
  onResizePlanPanel,
  hasPlan,
  plan,
  children,
}: {
  mode: RightPanelMode;
  collapsed: boolean;
  scratchpadEnabled: boolean;
  onSelectMode: (mode: RightPanelMode) => void;
  onResizePlanPanel: (event: React.PointerEvent) => void;
  hasPlan: boolean;
  plan?: ReactNode;
  children: ReactNode;
}) {
  const modes = MODES.filter((entry) => entry.mode !== "scratchpad" || scratchpadEnabled);
  return (
    <aside aria-label="Right panel" className="flex h-full min-h-0 w-[var(--right-panel-width)] shrink-0 border-l border-zinc-800 bg-zinc-950">
      {!collapsed && (
        <div className="flex min-w-0 flex-1 flex-col">
          <section aria-label={rightPanelLabel(mode)} className="flex min-h-0 flex-1 flex-col">
            <header className="flex h-11 shrink-0 items-center border-b border-zinc-800 px-3 text-sm font-medium">{rightPanelLabel(mode)}</header>
            {children}
          </section>
          <ResizeHandle label="Resize plan panel" orientation="horizontal" onPointerDown={onResizePlanPanel} />
          <section
            aria-label="Plan"
            className={`flex shrink-0 flex-col border-t border-zinc-800 ${hasPlan ? "h-[var(--plan-panel-height)]" : "plan-collapsed"}`}
          >
            {hasPlan && plan ? plan : <header className="flex h-9 shrink-0 items-center px-3 text-xs font-medium text-zinc-400">Plan</header>}
          </section>
        </div>
      )}
      <nav aria-label="Panels" className="flex w-11 shrink-0 flex-col items-center gap-1 border-l border-zinc-800 py-2">
        {modes.map(({ mode: entry, label, icon: Icon }) => (
          <Tooltip key={entry} content={label}>
            <button
              type="button"
              aria-label={label}
              aria-pressed={!collapsed && mode === entry}
              onClick={() => onSelectMode(entry)}
              className={`flex h-8 w-8 items-center justify-center rounded-md outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                !collapsed && mode === entry ? "bg-zinc-800 text-zinc-100" : "text-zinc-500 hover:bg-zinc-900 hover:text-zinc-200"
              }`}
            >
              <Icon size={16} aria-hidden />
            </button>
          </Tooltip>
        ))}
      </nav>
    </aside>
  );
}
