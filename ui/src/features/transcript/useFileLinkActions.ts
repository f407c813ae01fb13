// Opening a file link in the chosen application, and the file link's menu.
import { useCallback, type MouseEvent } from "react";
import { openWorkspaceIn } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { popupContextMenu, revealPath } from "../../bridge/shell";
import { toast } from "../../services/toaster";
import { copyLinkText, openAppName, resolveFileLink } from "../../lib/markdown/messageText";

const appName = () => openAppName(localStorage.getItem("open-workspace-app"));

export function useFileLinkActions(workspacePath: string) {
  const openFileLink = useCallback(
    (path: string) => {
      void openWorkspaceIn(resolveFileLink(path, workspacePath), appName()).catch((error) => toast.error(errorText(error)));
    },
    [workspacePath],
  );
  const showFileLinkMenu = useCallback(
    (event: MouseEvent, path: string) => {
      event.preventDefault();
      const resolved = resolveFileLink(path, workspacePath);
      popupContextMenu(
        [
          { text: `Open in ${appName()}`, action: () => openFileLink(path) },
          { text: "Show in Files", action: () => void revealPath(resolved).catch((error) => toast.error(errorText(error))) },
          { text: "Download Linked File", disabled: true, action: () => undefined },
          { text: "Copy Link", action: () => void navigator.clipboard?.writeText(copyLinkText(resolved)).catch(() => undefined) },
        ],
        { x: event.clientX, y: event.clientY },
      );
    },
    [workspacePath, openFileLink],
  );
  return { openFileLink, showFileLinkMenu };
}
