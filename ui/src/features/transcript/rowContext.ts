// What rows get from the view around them: the file links' handlers, and the pull-request card.
import type { MouseEvent, ReactNode } from "react";

export interface FileLinkHandlers {
  onOpenFileLink?: (path: string) => void;
  onOpenFileLinkMenu?: (event: MouseEvent, path: string) => void;
  // Opens the settings where an agent's API key is set (from the error that says a key is missing).
  onOpenAgentSettings?: () => void;
}

// Draws the card of a workspace's pull request by its number.
export type PullRequestRenderer = (workspaceId: string, number: number) => ReactNode;
