// The review beside the thread: its header (view style, close) over the diff viewer, whose code loads
// the first time a review opens.
import { Columns2, Rows2, X } from "lucide-react";
import { lazy, Suspense } from "react";
import { Button } from "../../components/Button";
import { Tooltip } from "../../components/Tooltip";
import type { DiffStyle, GitDiffViewerProps } from "./GitDiffViewer";

const GitDiffViewer = lazy(() => import("./GitDiffViewer"));

export interface ReviewPaneProps extends GitDiffViewerProps {
  onDiffStyle: (style: DiffStyle) => void;
  onClose: () => void;
}

export function ReviewPane({ onDiffStyle, onClose, ...viewer }: ReviewPaneProps) {
  const styleButton = (style: DiffStyle, label: string, Icon: typeof Rows2) => (
    <Tooltip content={label}>
      <button
        type="button"
        aria-label={label}
        aria-pressed={viewer.diffStyle === style}
        onClick={() => onDiffStyle(style)}
        className={`flex h-7 w-7 items-center justify-center rounded-md ${viewer.diffStyle === style ? "bg-zinc-800 text-zinc-100" : "text-zinc-500 hover:bg-zinc-900 hover:text-zinc-200"}`}
      >
        <Icon size={14} aria-hidden />
      </button>
    </Tooltip>
  );
  return (
    <section aria-label="Review" className="flex h-full min-h-0 flex-col bg-zinc-950">
      <header className="flex h-10 shrink-0 items-center gap-1 border-b border-zinc-800 px-3">
        <span className="text-sm font-medium text-zinc-200">Review</span>
        <span className="flex-1" />
        {styleButton("unified", "Single-column diff", Rows2)}
        {styleButton("split", "Dual-panel diff", Columns2)}
        <Button size="icon" variant="ghost" aria-label="Close review" onClick={onClose}>
          <X size={14} aria-hidden />
        </Button>
      </header>
      <div className="flex min-h-0 flex-1 flex-col">
        <Suspense fallback={<p className="m-auto text-sm text-zinc-500">Loading diff viewer...</p>}>
          <GitDiffViewer {...viewer} />
        </Suspense>
      </div>
    </section>
  );
}
