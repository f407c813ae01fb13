// What the git panel's actions share: the newest inputs, the debug log, and the reads after an action, which
// run only while the workspace the action started on is still active.
import type { RefObject } from "react";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import type { GitStatusView } from "./gitModel";

export interface GitActionInputs {
  workspaceId: string | null;
  status: GitStatusView;
  ahead: number;
  // The message the user wrote or accepted; empty asks the account service for one, where it may be asked.
  message: string;
  accountTexts: boolean;
  clearMessage: () => void;
  refreshStatus: () => Promise<void>;
  refreshDiffs: () => Promise<void>;
  refreshLog: () => Promise<void>;
  addDebugEntry?: (entry: DebugEntry) => void;
}

export type GitActionContext = ReturnType<typeof gitActionContext>;

export function gitActionContext(latest: RefObject<GitActionInputs>) {
  const stillActive = (id: string) => latest.current.workspaceId === id;
  return {
    latest,
    stillActive,
    debug: (source: "client" | "error", label: string, payload: unknown) =>
      latest.current.addDebugEntry?.({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload }),
    // Status and diffs after a file action.
    async refreshFiles(id: string) {
      if (!stillActive(id)) return;
      await latest.current.refreshStatus();
      await latest.current.refreshDiffs();
    },
    // Status and log after a commit or push.
    async refreshAfterCommit(id: string) {
      if (!stillActive(id)) return;
      await Promise.all([latest.current.refreshStatus(), latest.current.refreshLog()]);
    },
  };
}
