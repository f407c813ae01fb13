// The bar above the thread view: the title of what is shown, with the buttons that bring back a
// collapsed sidebar and hide the right panel.
import { ExternalLink, PanelLeftOpen, PanelRightClose } from "lucide-react";
import { Button } from "../components/Button";
import { Tooltip } from "../components/Tooltip";

export function TopBar({
  title,
  prUrl,
  onOpenPr,
  onShowSidebar,
  onHideRightPanel,
}: {
  title: string | null | undefined;
  prUrl?: string | null;
  onOpenPr?: () => void;
  onShowSidebar?: () => void;
  onHideRightPanel?: () => void;
}) {
  const text = title && title.trim() !== "" ? title : "Untitled work";
  return (
    <header data-drag-region className="flex h-11 shrink-0 items-center gap-2 border-b border-zinc-800 px-3">
      {onShowSidebar && (
        <Tooltip content="Show threads sidebar" command="sidebarToggle">
          <Button size="icon" variant="ghost" aria-label="Show threads sidebar" onClick={onShowSidebar}>
            <PanelLeftOpen size={15} aria-hidden />
          </Button>
        </Tooltip>
      )}
      <h1 data-drag-region className="min-w-0 flex-1 truncate text-sm font-medium text-zinc-200">
        {text}
      </h1>
      {prUrl && onOpenPr && (
        <Button size="sm" onClick={onOpenPr}>
          <ExternalLink size={13} aria-hidden /> Open PR
        </Button>
      )}
      {onHideRightPanel && (
        <Tooltip content="Hide git sidebar" command="gitSidebarToggle">
          <Button size="icon" variant="ghost" aria-label="Hide git sidebar" onClick={onHideRightPanel}>
            <PanelRightClose size={15} aria-hidden />
          </Button>
        </Tooltip>
      )}
    </header>
  );
}
