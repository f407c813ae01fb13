// The thread view and its composer, with a docked pane (the file viewer or the review) sliding in
// from the right over them.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import type { WorkspaceInfo } from "../bridge/types";
import type { ComposerSetup } from "../features/composer";
import { ThreadPane } from "./ThreadPane";
import { ResizeHandle } from "./ResizeHandle";

const DOCK_MS = 220;

export function DockedThreadLayer({
  workspace,
  composerRef,
  composer,
  docked,
  onResizeFileViewer,
}: {
  workspace: WorkspaceInfo;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
  // What the dock shows, or null while it is closed.
  docked: ReactNode | null;
  onResizeFileViewer: (event: React.PointerEvent) => void;
}) {
  // The last pane docked, drawn while the dock closes; the dock's content is otherwise what is docked now.
  const last = useRef<ReactNode | null>(docked);
  if (docked !== null) last.current = docked;
  const [closed, setClosed] = useState(docked === null);
  const [open, setOpen] = useState(false);
  const isDocked = docked !== null;
  useEffect(() => {
    if (isDocked) {
      setClosed(false);
      // Two frames at zero width first, so that widening runs as a transition.
      let second = 0;
      const first = requestAnimationFrame(() => {
        second = requestAnimationFrame(() => setOpen(true));
      });
      return () => {
        cancelAnimationFrame(first);
        cancelAnimationFrame(second);
      };
    }
    setOpen(false);
    const unmount = setTimeout(() => setClosed(true), DOCK_MS);
    return () => clearTimeout(unmount);
  }, [isDocked]);
  const shown = docked ?? (closed ? null : last.current);
  const transition = `${DOCK_MS}ms ease-out`;
  return (
    <div className="relative min-h-0 flex-1">
      <div
        className="absolute inset-y-0 left-0 flex min-w-0 flex-col"
        style={{ right: open ? "var(--file-viewer-width)" : 0, transition: `right ${transition}` }}
      >
        <ThreadPane workspace={workspace} composerRef={composerRef} composer={composer} />
      </div>
      {shown !== null && (
        <div
          className="absolute inset-y-0 right-0 flex overflow-hidden border-l border-zinc-800"
          style={{ width: open ? "var(--file-viewer-width)" : 0, transition: `width ${transition}` }}
          data-testid="file-viewer-dock"
        >
          <ResizeHandle label="Resize file viewer" orientation="vertical" onPointerDown={onResizeFileViewer} />
          <div className="flex min-w-0 flex-1 flex-col">{shown}</div>
        </div>
      )}
    </div>
  );
}
