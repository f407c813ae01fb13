// A workspace's stored history as the backend answers it (every session with all its rows). Selecting a
// workspace row reads it to choose the thread to show, and the thread layer reads it again as that
// workspace becomes active: the row's answer is kept for that one next read, so opening a long thread
// fetches and parses it once.
import * as commands from "../../bridge/commands";
import type { JsonObject } from "../../bridge/types";

// A kept answer older than this is read again.
export const KEPT_HISTORY_MS = 2000;

let kept: { workspaceId: string; answer: JsonObject; at: number } | null = null;

// Reads the history; with `keep`, the answer also serves the next `readBranchHistory` of the workspace.
export async function readBranchHistory(workspaceId: string, keep = false): Promise<JsonObject> {
  if (!keep && kept?.workspaceId === workspaceId) {
    const { answer, at } = kept;
    kept = null;
    if (Date.now() - at <= KEPT_HISTORY_MS) return answer;
  }
  const answer = await commands.dbBranchHistory(workspaceId);
  if (keep) kept = { workspaceId, answer, at: Date.now() };
  return answer;
}
