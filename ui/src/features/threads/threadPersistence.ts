// Thread history in the local database: the records (threadHistoryRecords.ts: a workspace's branch, a
// thread's session, the stored sessions read as a workspace becomes active, the session statistics) and the
// saves (threadSaves.ts: every changed thread written 800 ms after its last change, the first save whole,
// later ones only what changed). Threads that exist only in the page are never written.
import { createHistoryRecords } from "./threadHistoryRecords";
import type { ThreadRuntime } from "./threadRuntime";
import { createThreadSaves } from "./threadSaves";

export { SAVE_DELAY_MS } from "./threadSaves";

export type ThreadPersistence = ReturnType<typeof createThreadPersistence>;

export function createThreadPersistence(runtime: ThreadRuntime) {
  const records = createHistoryRecords(runtime);
  const saves = createThreadSaves(runtime, records);
  const { ensureHistoryBranch, ensureHistorySession, loadHistory, loadSessionStats, addSessionStats } = records;
  const { scheduleSave, flushSaves, retryFailedSaves, onStoreChange } = saves;
  return { ensureHistoryBranch, ensureHistorySession, scheduleSave, flushSaves, retryFailedSaves, onStoreChange, loadHistory, loadSessionStats, addSessionStats };
}
