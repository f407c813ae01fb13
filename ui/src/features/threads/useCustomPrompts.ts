// The custom prompts of the active workspace, loaded when it is connected and differs from the
// workspace of the last successful load; one load at a time, a failure keeps the previous list.
import { useEffect, useRef, useState } from "react";
import { promptsList } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { WorkspaceInfo } from "../../bridge/types";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { normalizePromptList, type CustomPrompt } from "./promptExpansion";

export function useCustomPrompts(workspace: WorkspaceInfo | null, onDebug: (entry: DebugEntry) => void, connectedIds: ReadonlySet<string>) {
  const [prompts, setPrompts] = useState<CustomPrompt[]>([]);
  const loadedFor = useRef<string | null>(null);
  const running = useRef(false);
  const id = workspace?.id ?? null;
  const connected = Boolean(workspace?.connected) || (id !== null && connectedIds.has(id));
  useEffect(() => {
    if (!id || !connected || loadedFor.current === id || running.current) return;
    running.current = true;
    const entry = (source: DebugEntry["source"], label: string, payload: unknown) =>
      onDebug({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload });
    entry("client", "prompts/list", { workspaceId: id });
    promptsList(id)
      .then((answer) => {
        entry("server", "prompts/list response", answer);
        setPrompts(normalizePromptList(answer));
        loadedFor.current = id;
      })
      .catch((error) => entry("error", "prompts/list error", errorText(error)))
      .finally(() => {
        running.current = false;
      });
  }, [id, connected, onDebug]);
  return prompts;
}
