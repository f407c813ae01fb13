// The threads listed for a workspace (the agent server's "thread/list", newest activity first, with
// older pages on demand), the names the user gives them and the pinned threads. Names and pins are
// kept in local storage and followed when another window of the program changes them.
import * as commands from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { listedThreadName, listedThreadSummary, listedThreadsOf, threadTimestampMs } from "./threadAnswers";
import { CUSTOM_NAMES_KEY, LAST_ACTIVITY_KEY, PIN_LIMIT, PINNED_KEY, readMap, threadKey, writeMap } from "./threadLocalMaps";
import { asText } from "./threadItems";
import type { ThreadRuntime } from "./threadRuntime";

type Json = Record<string, unknown>;

const PAGE_SIZE = 20;

export type ThreadList = ReturnType<typeof createThreadList>;

export function createThreadList(runtime: ThreadRuntime) {
  const { dispatch, latest, memory, debug } = runtime;

  // Pages of the workspace's threads from `cursor` until a page's worth is found or the list ends;
  // with `giveUpAfter`, a list with nothing of this workspace stops after that many pages.
  async function fetchThreadPages(workspace: WorkspaceInfo, cursor: string | null, giveUpAfter: number | null) {
    const kept: Json[] = [];
    let next = cursor;
    for (let page = 1; ; page += 1) {
      const listed = listedThreadsOf(await commands.listThreads(workspace.id, next, PAGE_SIZE), workspace.path);
      kept.push(...listed.threads);
      next = listed.cursor;
      if (kept.length >= PAGE_SIZE || !next) break;
      if (giveUpAfter !== null && page >= giveUpAfter && kept.length === 0) break;
    }
    const seen = new Set<string>();
    return { threads: kept.filter((thread) => !seen.has(asText(thread.id)) && seen.add(asText(thread.id))), cursor: next };
  }

  const summaryName = (workspaceId: string, thread: Json, position: number) =>
    listedThreadName(memory.customNames[threadKey(workspaceId, asText(thread.id))], thread, position);

  function rememberPreviews(threads: Json[]) {
    for (const thread of threads) {
      const preview = asText(thread.preview).trim();
      if (preview) dispatch({ type: "setLastAgentMessage", threadId: asText(thread.id), text: preview, timestamp: threadTimestampMs(thread) });
    }
  }

  async function listThreadsForWorkspace(workspace: WorkspaceInfo) {
    dispatch({ type: "setThreadListLoading", workspaceId: workspace.id, isLoading: true });
    dispatch({ type: "setThreadListCursor", workspaceId: workspace.id, cursor: null });
    debug("client", "thread/list", { workspaceId: workspace.id, path: workspace.path });
    try {
      const records = memory.lastActivity[workspace.id] ?? {};
      const hasRecords = Object.keys(records).length > 0;
      const { threads, cursor } = await fetchThreadPages(workspace, null, hasRecords ? null : 5);
      let changed = false;
      const updated = { ...records };
      for (const thread of threads) {
        const id = asText(thread.id);
        const time = threadTimestampMs(thread);
        if ((updated[id] ?? 0) < time) {
          updated[id] = time;
          changed = true;
        }
      }
      if (changed) {
        memory.lastActivity[workspace.id] = updated;
        writeMap(LAST_ACTIVITY_KEY, memory.lastActivity);
      }
      const activity = (thread: Json) => Math.max(updated[asText(thread.id)] ?? 0, threadTimestampMs(thread));
      const sorted = [...threads].sort((a, b) => activity(b) - activity(a));
      const summaries = sorted.slice(0, PAGE_SIZE).map((thread, index) => listedThreadSummary(thread, summaryName(workspace.id, thread, index + 1)));
      const fetched = new Set(summaries.map((summary) => summary.id));
      const kept = (latest().threadsByWorkspace[workspace.id] ?? []).filter((summary) => !fetched.has(summary.id));
      dispatch({ type: "setThreads", workspaceId: workspace.id, threads: [...summaries, ...kept].sort((a, b) => b.updatedAt - a.updatedAt) });
      dispatch({ type: "setThreadListCursor", workspaceId: workspace.id, cursor });
      rememberPreviews(threads);
    } catch (error) {
      debug("error", "thread/list error", errorText(error));
    } finally {
      dispatch({ type: "setThreadListLoading", workspaceId: workspace.id, isLoading: false });
    }
  }

  async function loadOlderThreadsForWorkspace(workspace: WorkspaceInfo) {
    const cursor = latest().threadListCursorByWorkspace[workspace.id];
    if (!cursor) return;
    dispatch({ type: "setThreadListPaging", workspaceId: workspace.id, isLoading: true });
    debug("client", "thread/list older", { workspaceId: workspace.id, cursor });
    try {
      const { threads, cursor: next } = await fetchThreadPages(workspace, cursor, 10);
      const existing = latest().threadsByWorkspace[workspace.id] ?? [];
      const listed = new Set(existing.map((summary) => summary.id));
      const added = threads
        .filter((thread) => !listed.has(asText(thread.id)))
        .map((thread, index) => listedThreadSummary(thread, summaryName(workspace.id, thread, existing.length + index + 1)));
      dispatch({ type: "setThreads", workspaceId: workspace.id, threads: [...existing, ...added] });
      dispatch({ type: "setThreadListCursor", workspaceId: workspace.id, cursor: next });
      rememberPreviews(threads);
    } catch (error) {
      debug("error", "thread/list older error", errorText(error));
    } finally {
      dispatch({ type: "setThreadListPaging", workspaceId: workspace.id, isLoading: false });
    }
  }

  function setPins(pinnedAtByKey: Record<string, number>) {
    writeMap(PINNED_KEY, pinnedAtByKey);
    dispatch({ type: "setPins", pinnedAtByKey });
  }

  function unpinThread(workspaceId: string, threadId: string) {
    const key = threadKey(workspaceId, threadId);
    const pins = latest().pinnedAtByKey;
    if (!(key in pins)) return;
    const next = { ...pins };
    delete next[key];
    setPins(next);
  }

  // Answers false when the thread was pinned already.
  function pinThread(workspaceId: string, threadId: string) {
    const key = threadKey(workspaceId, threadId);
    const pins = latest().pinnedAtByKey;
    if (key in pins) return false;
    const count = Object.keys(pins).filter((entry) => entry.startsWith(`${workspaceId}:`)).length;
    if (count >= PIN_LIMIT) console.warn(`Pin limit reached (${PIN_LIMIT}). Consider unpinning some threads.`);
    setPins({ ...pins, [key]: Date.now() });
    return true;
  }

  const getPinTimestamp = (workspaceId: string, threadId: string) => latest().pinnedAtByKey[threadKey(workspaceId, threadId)] ?? null;

  // Archives the thread with its agent and forgets it here.
  function removeThread(workspaceId: string, threadId: string) {
    unpinThread(workspaceId, threadId);
    dispatch({ type: "removeThread", workspaceId, threadId });
    void commands.archiveThread(workspaceId, threadId).catch((error) => debug("error", "thread/archive error", errorText(error)));
  }

  function renameThread(workspaceId: string, threadId: string, name: string) {
    memory.customNames = { ...memory.customNames, [threadKey(workspaceId, threadId)]: name };
    writeMap(CUSTOM_NAMES_KEY, memory.customNames);
    dispatch({ type: "setThreadName", workspaceId, threadId, name });
  }

  // Names and pins changed by another window of the program.
  function onStorageChanged(key: string | null) {
    if (key === CUSTOM_NAMES_KEY) memory.customNames = readMap(CUSTOM_NAMES_KEY);
    else if (key === PINNED_KEY) dispatch({ type: "setPins", pinnedAtByKey: readMap(PINNED_KEY) });
  }

  return {
    onStorageChanged,
    actions: {
      listThreadsForWorkspace,
      loadOlderThreadsForWorkspace,
      pinThread,
      unpinThread,
      isThreadPinned: (workspaceId: string, threadId: string) => threadKey(workspaceId, threadId) in latest().pinnedAtByKey,
      getPinTimestamp,
      removeThread,
      renameThread,
    },
  };
}
