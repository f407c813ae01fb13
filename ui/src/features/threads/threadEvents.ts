// The agent servers' events into the thread store: streamed messages, reasoning, tool output and items
// (threadItemEvents.ts), turns, plans, token usage and rate limits (threadTurnEvents.ts), approval
// requests, a connected workspace, and the debug log's entries. The agent's files count as changed
// 150 ms after a file change or a turn's end, announced once on the store's events.
import type { AppServerEvent } from "../../bridge/types";
import { shouldKeepDebugEntry, type DebugEntry } from "../../services/debugLog";
import type { AppServerEventHandlers } from "./appServerEvents";
import type { ThreadApprovals } from "./threadApprovals";
import { asText, isObject } from "./threadItems";
import { createItemEventHandlers } from "./threadItemEvents";
import type { ThreadLifecycle } from "./threadLifecycle";
import type { ThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";
import { createTurnEventHandlers } from "./threadTurnEvents";

// The agent's files count as changed this long after a file change or a turn's end.
const FILES_CHANGED_DELAY_MS = 150;

export function createThreadEvents(
  runtime: ThreadRuntime,
  deps: { persistence: ThreadPersistence; approvals: ThreadApprovals; lifecycle: ThreadLifecycle },
) {
  const { callHook } = runtime;
  const options = runtime.options;
  let filesChangedTimer: ReturnType<typeof setTimeout> | null = null;

  function scheduleFilesChanged() {
    if (filesChangedTimer) clearTimeout(filesChangedTimer);
    filesChangedTimer = setTimeout(() => {
      filesChangedTimer = null;
      runtime.store.events.emit("agentFilesChanged");
    }, FILES_CHANGED_DELAY_MS);
  }

  const handlers: AppServerEventHandlers = {
    onAppServerEvent: (event: AppServerEvent) => {
      const method = isObject(event.message) ? asText(event.message.method) : "";
      const entry: DebugEntry = {
        id: `${Date.now()}-server-event`,
        timestamp: Date.now(),
        source: method === "codex/stderr" ? "stderr" : "event",
        label: method || "event",
        payload: event,
      };
      // The log would drop the rest; handing it every streamed delta would cost a render each.
      if (shouldKeepDebugEntry(entry)) options().onDebug?.(entry);
    },
    onWorkspaceConnected: (workspaceId) => {
      callHook(() => options().onWorkspaceConnected?.(workspaceId));
      void deps.lifecycle.refreshAccountRateLimits(workspaceId);
    },
    onApprovalRequest: (request) => deps.approvals.receive(request),
    ...createItemEventHandlers(runtime, scheduleFilesChanged),
    ...createTurnEventHandlers(runtime, deps.persistence, scheduleFilesChanged),
  };

  return {
    handlers,
    // Cancels the pending files-changed notice.
    dispose() {
      if (filesChangedTimer) clearTimeout(filesChangedTimer);
      filesChangedTimer = null;
    },
  };
}
