// The shells' input and output: output of every shell is kept as it arrives (and handed to the shown one's
// emulator); after the event socket reopens, every open shell's kept output is read back from the backend, and
// so is a shell's whose output the backend skipped, once it is quiet; keys go to a shell one request at a time,
// in the order typed.
import { useCallback, useEffect, useRef, type RefObject } from "react";
import { terminalReadOutput, terminalWrite } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { createEventHub, listenThroughBridge, subscribeTerminalOutput, useBackendEvent } from "../../bridge/events";
import { bridge, onEventsReopened } from "../../bridge/transport";
import { sessionKey, SkippedShells, type ShellOutputs } from "./terminalModel";
import type { TerminalSink, WorkspaceTerminals } from "./useTerminals";

// The backend skipped a shell's output that newer output had made stale, for a page that fell behind a flood.
const subscribeTerminalOutputSkipped = createEventHub<{ workspaceId: string; terminalId: string }>("terminal-output-skipped", listenThroughBridge);

export function useShellIO({
  byWorkspace,
  outputs,
  opened,
  sink,
  debug,
  shellFailed,
}: {
  byWorkspace: RefObject<Record<string, WorkspaceTerminals>>;
  outputs: RefObject<ShellOutputs>;
  opened: RefObject<Set<string>>;
  sink: RefObject<TerminalSink | null>;
  debug: (label: string, payload: unknown) => void;
  shellFailed: (key: string, label: string, error: unknown) => void;
}) {
  // Reads a shell's kept output back from the backend and draws its screen anew from it.
  const reread = useCallback(
    (workspaceId: string, terminalId: string) => {
      const key = sessionKey(workspaceId, terminalId);
      if (!opened.current.has(key)) return;
      const token = outputs.current.beginReread(key);
      const finish = (kept: string | null) => {
        if (outputs.current.endReread(key, token, kept) && sink.current?.key === key) sink.current.redraw();
      };
      terminalReadOutput(workspaceId, terminalId).then(finish, (error) => {
        finish(null);
        shellFailed(key, "terminal read error", error);
      });
    },
    [shellFailed],
  );
  const skipped = useRef<SkippedShells | null>(null);
  skipped.current ??= new SkippedShells();
  useEffect(() => () => skipped.current?.forgetAll(), []);

  useBackendEvent(
    subscribeTerminalOutput,
    ({ workspaceId, terminalId, data }) => {
      const key = sessionKey(workspaceId, terminalId);
      skipped.current?.output(key);
      if (outputs.current.add(key, data) && sink.current?.key === key) sink.current.write(data);
    },
    { onError: (error) => debug("terminal listen error", errorText(error)) },
  );
  useBackendEvent(
    subscribeTerminalOutputSkipped,
    ({ workspaceId, terminalId }) => skipped.current?.skipped(sessionKey(workspaceId, terminalId), () => reread(workspaceId, terminalId)),
    { onError: (error) => debug("terminal listen error", errorText(error)) },
  );

  // Output queued for an event socket that the backend closed (the page fell far behind) never arrives: once
  // the socket is back, every open shell's kept output is read from the backend and its screen drawn anew.
  useEffect(
    () =>
      onEventsReopened(bridge(), () => {
        for (const [workspaceId, { tabs }] of Object.entries(byWorkspace.current)) {
          for (const { id: terminalId } of tabs) reread(workspaceId, terminalId);
        }
      }),
    [reread],
  );

  // Keys go to a shell one request at a time, in the order typed: what is typed while a request is on its way
  // waits and goes with the next one (separate requests may be answered out of order).
  const writes = useRef(new Map<string, { busy: boolean; waiting: string }>());
  const sendInput = useCallback(
    (workspaceId: string, terminalId: string, data: string) => {
      const key = sessionKey(workspaceId, terminalId);
      let queue = writes.current.get(key);
      if (!queue) writes.current.set(key, (queue = { busy: false, waiting: "" }));
      queue.waiting += data;
      if (queue.busy) return;
      const next = (entry: { busy: boolean; waiting: string }) => {
        const chunk = entry.waiting;
        entry.waiting = "";
        if (!chunk || !opened.current.has(key)) {
          entry.busy = false;
          return;
        }
        entry.busy = true;
        terminalWrite(workspaceId, terminalId, chunk)
          .catch((error) => shellFailed(key, "terminal write error", error))
          .finally(() => next(entry));
      };
      next(queue);
    },
    [shellFailed],
  );

  // A closed shell's waiting keys go nowhere.
  const forgetInput = useCallback((key: string) => {
    writes.current.delete(key);
    skipped.current?.forget(key);
  }, []);
  return { sendInput, forgetInput };
}
