// Opening a file link: in the page's own file viewer when the page is a browser tab or no application was
// chosen to open files (and the file is in the workspace), else in the chosen application; and the file
// link's menu.
import { useCallback, type MouseEvent } from "react";
import { openWorkspaceIn } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { isDesktopWindow, popupContextMenu, revealPath } from "../../bridge/shell";
import { toast } from "../../services/toaster";
import { copyLinkText, openAppName, resolveFileLink, workspaceRelativePath } from "../../lib/markdown/messageText";
import { readStorage } from "../../lib/storage";

const OPEN_APP_KEY = "open-workspace-app";
const appName = () => openAppName(readStorage(OPEN_APP_KEY));

// `openInPage` shows a workspace file (its path relative to the workspace) in the page's file viewer.
export function useFileLinkActions(workspacePath: string, openInPage?: (path: string) => void) {
  const openFileLink = useCallback(
    (path: string) => {
      const resolved = resolveFileLink(path, workspacePath);
      const inWorkspace = workspaceRelativePath(resolved, workspacePath);
      if (openInPage && inWorkspace && (!isDesktopWindow() || readStorage(OPEN_APP_KEY) === null)) {
        openInPage(inWorkspace);
        return;
      }
      void openWorkspaceIn(resolved, appName()).catch((error) => toast.error(errorText(error)));
    },
    [workspacePath, openInPage],
  );
  const showFileLinkMenu = useCallback(
    (event: MouseEvent, path: string) => {
      event.preventDefault();
      const resolved = resolveFileLink(path, workspacePath);
      const inWorkspace = workspaceRelativePath(resolved, workspacePath);
      popupContextMenu(
        [
          ...(openInPage && inWorkspace ? [{ text: "Open in the file viewer", action: () => openInPage(inWorkspace) }] : []),
          { text: `Open in ${appName()}`, action: () => void openWorkspaceIn(resolved, appName()).catch((error) => toast.error(errorText(error))) },
          { text: "Show in Files", action: () => void revealPath(resolved).catch((error) => toast.error(errorText(error))) },
          { text: "Download Linked File", disabled: true, action: () => undefined },
          { text: "Copy Link", action: () => void navigator.clipboard?.writeText(copyLinkText(resolved)).catch(() => undefined) },
        ],
        { x: event.clientX, y: event.clientY },
      );
    },
    [workspacePath, openInPage],
  );
  return { openFileLink, showFileLinkMenu };
}
