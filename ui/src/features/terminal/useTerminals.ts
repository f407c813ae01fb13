// The terminals of every workspace for the page's life: their tabs, the active tab of each workspace, the
// output of every shell (buffered from the start of the main view, whether shown or not, and read back from
// the backend after the event socket reopens), which sessions the backend has opened, and the one emulator
// that shows a shell (the panel registers it as the sink).
// Closing a tab ends its shell; a workspace that leaves the list takes its tabs along (the backend ends
// its shells itself).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { terminalClose } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { newTerminalId, sessionKey, ShellOutputs, type TerminalTab } from "./terminalModel";
import { useShellIO } from "./useShellIO";

export interface WorkspaceTerminals {
  tabs: TerminalTab[];
  activeId: string | null;
}

// Where the output of the shown shell goes as it arrives.
export interface TerminalSink {
  key: string;
  write: (data: string) => void;
  // Draws the shell's screen anew from its buffer (its output was read back from the backend).
  redraw: () => void;
}

const NONE: WorkspaceTerminals = { tabs: [], activeId: null };
// The backend's answer for a shell it does not have (closed, or gone with a restart).
const SESSION_GONE = "Terminal session not found";

export function useTerminals(workspaceIds: string[], addDebugEntry: (entry: DebugEntry) => void) {
  const [byWorkspace, setByWorkspace] = useState<Record<string, WorkspaceTerminals>>({});
  const outputs = useRef(new ShellOutputs());
  const opened = useRef(new Set<string>());
  const sink = useRef<TerminalSink | null>(null);
  const latest = useRef(byWorkspace);
  latest.current = byWorkspace;

  const debug = useCallback(
    (label: string, payload: unknown) => addDebugEntry({ id: debugEntryId("error", label), timestamp: Date.now(), source: "error", label, payload }),
    [addDebugEntry],
  );

  // A shell the backend no longer has is forgotten; any other failure goes to the debug log under `label`.
  const shellFailed = useCallback(
    (key: string, label: string, error: unknown) => {
      const text = errorText(error);
      if (text.includes(SESSION_GONE)) opened.current.delete(key);
      else debug(label, text);
    },
    [debug],
  );

  const { sendInput, forgetInput } = useShellIO({ byWorkspace: latest, outputs, opened, sink, debug, shellFailed });

  // A new tab, active at once: "Terminal {n}" with n the workspace's tab count after adding it.
  const addTab = useCallback((workspaceId: string) => {
    const current = latest.current[workspaceId] ?? NONE;
    const tab = { id: newTerminalId(), title: `Terminal ${current.tabs.length + 1}` };
    const next = { ...latest.current, [workspaceId]: { tabs: [...current.tabs, tab], activeId: tab.id } };
    latest.current = next;
    setByWorkspace(next);
    return tab;
  }, []);

  const selectTab = useCallback((workspaceId: string, terminalId: string) => {
    setByWorkspace((all) => {
      const current = all[workspaceId];
      if (!current?.tabs.some((tab) => tab.id === terminalId) || current.activeId === terminalId) return all;
      return { ...all, [workspaceId]: { ...current, activeId: terminalId } };
    });
  }, []);

  // Ends the shell (when one was opened) and forgets its output; the neighbour tab becomes active.
  const closeTab = useCallback(
    (workspaceId: string, terminalId: string) => {
      const key = sessionKey(workspaceId, terminalId);
      if (opened.current.delete(key)) {
        void terminalClose(workspaceId, terminalId).catch((error) => shellFailed(key, "terminal close error", error));
      }
      outputs.current.forget(key);
      forgetInput(key);
      setByWorkspace((all) => {
        const current = all[workspaceId];
        if (!current) return all;
        const index = current.tabs.findIndex((tab) => tab.id === terminalId);
        if (index < 0) return all;
        const tabs = current.tabs.filter((tab) => tab.id !== terminalId);
        const activeId = current.activeId === terminalId ? (tabs[Math.min(index, tabs.length - 1)]?.id ?? null) : current.activeId;
        return { ...all, [workspaceId]: { tabs, activeId } };
      });
    },
    [shellFailed, forgetInput],
  );

  // Workspaces that left the list: their shells are ended by the backend; the page forgets them.
  const idsKey = workspaceIds.join("\n");
  useEffect(() => {
    const present = new Set(idsKey.split("\n"));
    const gone = Object.keys(latest.current).filter((id) => !present.has(id));
    if (gone.length === 0) return;
    for (const id of gone) {
      for (const tab of latest.current[id].tabs) {
        const key = sessionKey(id, tab.id);
        opened.current.delete(key);
        outputs.current.forget(key);
      }
    }
    setByWorkspace((all) => Object.fromEntries(Object.entries(all).filter(([id]) => present.has(id))));
  }, [idsKey]);

  return useMemo(
    () => ({
      byWorkspace,
      of: (workspaceId: string | null) => (workspaceId ? (byWorkspace[workspaceId] ?? NONE) : NONE),
      addTab,
      selectTab,
      closeTab,
      sendInput,
      bufferText: (key: string) => outputs.current.text(key),
      opened: opened.current,
      sink,
      debug,
      shellFailed,
    }),
    [byWorkspace, addTab, selectTab, closeTab, sendInput, debug, shellFailed],
  );
}

export type Terminals = ReturnType<typeof useTerminals>;
