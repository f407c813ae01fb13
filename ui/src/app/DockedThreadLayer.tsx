// The thread view and its composer, with the file viewer sliding in from the right over them.
import { useEffect, useState, type RefObject } from "react";
import type { WorkspaceInfo } from "../bridge/types";
import { FileViewer } from "../features/files/FileViewer";
import type { ComposerSetup } from "../features/composer/useComposerSetup";
import { ThreadPane } from "../features/threads/ThreadPane";
import { ResizeHandle } from "./ResizeHandle";

const DOCK_MS = 220;

export function DockedThreadLayer({
  workspace,
  composerRef,
  composer,
  file,
  fileContent,
  onCloseFile,
  onResizeFileViewer,
}: {
  workspace: WorkspaceInfo;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
  file: string | null;
  fileContent: string | null;
  onCloseFile: () => void;
  onResizeFileViewer: (event: React.PointerEvent) => void;
}) {
  const [shownFile, setShownFile] = useState<string | null>(file);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (file) {
      setShownFile(file);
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
    const unmount = setTimeout(() => setShownFile(null), DOCK_MS);
    return () => clearTimeout(unmount);
  }, [file]);
  const transition = `${DOCK_MS}ms ease-out`;
  return (
    <div className="relative min-h-0 flex-1">
      <div
        className="absolute inset-y-0 left-0 flex min-w-0 flex-col"
        style={{ right: open ? "var(--file-viewer-width)" : 0, transition: `right ${transition}` }}
      >
        <ThreadPane workspace={workspace} composerRef={composerRef} composer={composer} />
      </div>
      {shownFile && (
        <div
          className="absolute inset-y-0 right-0 flex overflow-hidden border-l border-zinc-800"
          style={{ width: open ? "var(--file-viewer-width)" : 0, transition: `width ${transition}` }}
          data-testid="file-viewer-dock"
        >
          <ResizeHandle label="Resize file viewer" orientation="vertical" onPointerDown={onResizeFileViewer} />
          <div className="min-w-0 flex-1">
            <FileViewer path={shownFile} content={fileContent} onClose={onCloseFile} />
          </div>
        </div>
      )}
    </div>
  );
}
