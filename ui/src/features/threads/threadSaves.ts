// Thread saves: every thread whose items changed (not only the one shown) is written SAVE_DELAY_MS after its
// last change; the first save of a thread in this page sends all its items, later ones only the items that
// changed. One save of a thread runs at a time; on page close the waiting saves go at once, as requests that
// outlive the page. Threads that exist only in the page are never written.
import * as commands from "../../bridge/commands";
import { quietTimer, type QuietTimer } from "../../services/quietTimer";
import { changedEnvelopes, envelopeOf, isPageOnlyThread, itemsToSave } from "./history";
import { ItemList } from "./itemList";
import type { HistoryRecords } from "./threadHistoryRecords";
import { threadKey } from "./threadLocalMaps";
import type { ThreadAction, ThreadState } from "./threadReducer";
import type { ThreadItem } from "./threadItems";
import type { ThreadRuntime } from "./threadRuntime";

export const SAVE_DELAY_MS = 800;
// A keepalive request may carry at most 64 KiB; a larger last save goes as an ordinary request.
const KEEPALIVE_LIMIT = 60_000;

export function createThreadSaves(runtime: ThreadRuntime, records: HistoryRecords) {
  const { latest, memory } = runtime;
  const { branchIds, ensureHistoryBranch, reportStoreFailure, clearStoreFailure } = records;
  // Per thread: its save's timer, due SAVE_DELAY_MS after its last change.
  const saveTimers = new Map<string, QuietTimer>();
  // The items each thread's last successful save stored, in order; a thread missing here (never saved in this
  // page, or its last save failed) is sent whole.
  const storedItems = new Map<string, unknown[]>();
  // The save of each thread that is running: the next one waits for it, so it knows what is stored.
  const running = new Map<string, Promise<void>>();
  // Threads whose last save failed: written again when the backend is back, not only at their next change.
  const failed = new Set<string>();

  // Writes a thread's items: only the changes when its last save succeeded, else (or when the changes are
  // refused) the whole thread. What is stored is forgotten while the write runs, so a save that fails or never
  // ends leaves the next one to send everything.
  async function writeItems(threadId: string, written: ThreadItem[], keepalive: boolean) {
    const stored = storedItems.get(threadId);
    storedItems.delete(threadId);
    const changes = stored ? changedEnvelopes(written, stored) : undefined;
    if (changes === null) {
      storedItems.set(threadId, written);
      return;
    }
    // On page close a request goes as keepalive only while its body stays under the browser's limit.
    const sending = (body: unknown) => ({ keepalive: keepalive && JSON.stringify(body).length < KEEPALIVE_LIMIT });
    if (changes) {
      try {
        await commands.dbSessionMessagesUpdate(threadId, changes, sending(changes.items));
        storedItems.set(threadId, written);
        return;
      } catch (error) {
        console.warn("[chatDb] partial save refused, saving the whole thread:", error);
      }
    }
    const envelopes = written.map(envelopeOf);
    await commands.dbSessionMessagesReplace(threadId, envelopes, sending(envelopes));
    storedItems.set(threadId, written);
  }

  // One save of a thread at a time; on page close nothing can wait, so that save starts at once.
  function save(threadId: string, keepalive: boolean): Promise<void> {
    if (keepalive) return saveNow(threadId, true);
    const next = (running.get(threadId) ?? Promise.resolve()).then(() => saveNow(threadId, false));
    running.set(threadId, next);
    void next.finally(() => {
      if (running.get(threadId) === next) running.delete(threadId);
    });
    return next;
  }

  async function saveNow(threadId: string, keepalive: boolean) {
    const state = latest();
    const items = state.itemsByThread[threadId] ?? ItemList.empty;
    if (isPageOnlyThread(threadId) || items.length === 0) return;
    const workspace = runtime.workspaceOfThread(threadId);
    if (!workspace) return;
    // On page close nothing can be awaited: only a known branch is written.
    const branchId = keepalive ? (branchIds.get(workspace.id) ?? null) : await ensureHistoryBranch(workspace);
    if (!branchId) {
      if (!keepalive) failed.add(threadId);
      return;
    }
    const summary = (state.threadsByWorkspace[workspace.id] ?? []).find((entry) => entry.id === threadId);
    const custom = memory.customNames[threadKey(workspace.id, threadId)]?.trim();
    const title = custom || summary?.name || null;
    const written = itemsToSave(items.toArray());
    const sessionArgs = {
      branchId,
      sessionId: threadId,
      title,
      codingAgent: workspace.settings?.agentProvider === "claude" ? "claude" : "codex",
      model: runtime.options().model,
    };
    try {
      if (keepalive) {
        void commands.dbSessionCreate(sessionArgs, { keepalive: true }).catch(() => undefined);
        void writeItems(threadId, written, true).catch(() => undefined);
        return;
      }
      await commands.dbSessionCreate(sessionArgs);
      await writeItems(threadId, written, false);
      failed.delete(threadId);
      clearStoreFailure("save");
    } catch (error) {
      // The next change tries again, or the backend's return (retryFailedSaves).
      failed.add(threadId);
      reportStoreFailure("save", error);
    }
  }

  // A streaming thread changes many times a frame: the change only moves the save's due time.
  function scheduleSave(threadId: string) {
    if (isPageOnlyThread(threadId)) return;
    let timer = saveTimers.get(threadId);
    if (!timer) {
      timer = quietTimer(SAVE_DELAY_MS, () => {
        saveTimers.delete(threadId);
        void save(threadId, false);
      });
      saveTimers.set(threadId, timer);
    }
    timer.poke();
  }

  // Writes the waiting saves at once (only `only`'s, when given); `keepalive` on page close. On page close a save
  // that is still running may not have sent its write yet, and the page will not live to send it: that thread
  // goes again too, whole, as a request that outlives the page.
  function flushSaves(keepalive: boolean, only?: string) {
    const due = new Set<string>();
    for (const [threadId, timer] of [...saveTimers]) {
      if (only && threadId !== only) continue;
      timer.cancel();
      saveTimers.delete(threadId);
      due.add(threadId);
    }
    if (keepalive) for (const threadId of running.keys()) if (!only || threadId === only) due.add(threadId);
    for (const threadId of due) void save(threadId, keepalive);
  }

  // Observes the store: a thread whose items changed, or that was renamed, is saved later.
  function onStoreChange(previous: ThreadState, next: ThreadState, action: ThreadAction) {
    // Items that came from the database need no write back.
    if (action.type === "hydrateLocalDbHistory" || action.type === "setThreadItems") return;
    if (next.itemsByThread !== previous.itemsByThread) {
      for (const threadId of Object.keys(next.itemsByThread)) {
        if (next.itemsByThread[threadId] !== previous.itemsByThread[threadId] && next.itemsByThread[threadId].length > 0) scheduleSave(threadId);
      }
    }
    if (action.type === "setThreadName" && next.itemsByThread[action.threadId]?.length) scheduleSave(action.threadId);
  }

  // Writes again the threads whose last save failed; a success takes the notice away.
  function retryFailedSaves() {
    for (const threadId of [...failed]) void save(threadId, false);
  }

  return { scheduleSave, flushSaves, retryFailedSaves, onStoreChange };
}
