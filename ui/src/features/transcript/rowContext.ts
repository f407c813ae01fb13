// What rows get from the view around them: the file links' handlers, and the pull-request card.
import type { MouseEvent, ReactNode } from "react";
import type { BranchPullRequestInfo } from "../../bridge/types";

export interface FileLinkHandlers {
  onOpenFileLink?: (path: string) => void;
  onOpenFileLinkMenu?: (event: MouseEvent, path: string) => void;
  // Opens the settings where an agent's API key is set (from the error that says a key is missing).
  onOpenAgentSettings?: () => void;
}

// Draws the card of a workspace's pull request by its number; `known` is the record at hand, if any. The
// workspace is empty where no local one belongs to the pull request.
export type PullRequestRenderer = (workspaceId: string, number: number, known?: BranchPullRequestInfo | null) => ReactNode;
