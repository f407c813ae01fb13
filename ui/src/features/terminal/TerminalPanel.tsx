// The "Terminal" tab of the right panel: the active workspace's shells as tabs over one terminal emulator
// (xterm.js with its fit add-on, loaded on first use). The emulator exists only while the panel is shown;
// the shells and their output outlive it (useTerminals.ts). Output reaches the emulator in one write per
// animation frame, so that a fast stream cannot flood the page with writes; after the event socket reopens
// the shown shell is redrawn from its output as the backend kept it.
import { useEffect, useRef, useState } from "react";
import { terminalOpen, terminalResize } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { createEmulator, type Emulator } from "./emulator";
import { createEmulatorFeed } from "./emulatorFeed";
import { sessionKey } from "./terminalModel";
import { TerminalTabs } from "./TerminalTabs";
import type { Terminals } from "./useTerminals";

type Status = "idle" | "connecting" | "ready" | "error";

export function TerminalPanel({ workspaceId, terminals }: { workspaceId: string; terminals: Terminals }) {
  const container = useRef<HTMLDivElement>(null);
  const [emulator, setEmulator] = useState<Emulator | null>(null);
  const [status, setStatus] = useState<{ status: Status; message: string }>({ status: "idle", message: "Preparing terminal..." });
  // The session the backend has opened for the shown tab. Kept as its key, not a flag: in the render that
  // switches tabs a flag would still say "open" for the previous tab, and a resize sent for the new one before
  // it is opened is answered "not found", which marks the new session closed and drops every key typed into it.
  const [openedKey, setOpenedKey] = useState<string | null>(null);
  const { tabs, activeId } = terminals.of(workspaceId);
  const shownKey = activeId ? sessionKey(workspaceId, activeId) : null;
  const lastReplayed = useRef<string | null>(null);
  const latest = useRef({ workspaceId, activeId, terminals, shownKey });
  latest.current = { workspaceId, activeId, terminals, shownKey };

  // The emulator lives while the panel is shown.
  useEffect(() => {
    let disposed = false;
    let created: Emulator | null = null;
    void createEmulator(container.current!).then(
      (made) => {
        if (disposed) return made.term.dispose();
        created = made;
        made.term.onData((data) => {
          const { workspaceId: id, activeId: terminalId, terminals: all, shownKey: key } = latest.current;
          if (!terminalId || !key || !all.opened.has(key)) return;
          all.sendInput(id, terminalId, data);
        });
        setEmulator(made);
      },
      (error) => {
        latest.current.terminals.debug("terminal open error", errorText(error));
        setStatus({ status: "error", message: "Failed to start terminal session." });
      },
    );
    return () => {
      disposed = true;
      latest.current.terminals.sink.current = null;
      lastReplayed.current = null;
      created?.term.dispose();
    };
  }, []);

  // A workspace shown without terminals gets its first one.
  const ensured = useRef(new Set<string>());
  useEffect(() => {
    if (ensured.current.has(workspaceId)) return;
    ensured.current.add(workspaceId);
    if (terminals.of(workspaceId).tabs.length === 0) terminals.addTab(workspaceId);
  }, [workspaceId, terminals]);

  // Shows the active shell: opened once per page life, its kept output replayed when it was not the last shown.
  useEffect(() => {
    const { terminals: all } = latest.current;
    setOpenedKey(null);
    if (!activeId || !shownKey) {
      // The last tab was closed: its drawing goes with it.
      all.sink.current = null;
      lastReplayed.current = null;
      emulator?.term.reset();
      setStatus({ status: "idle", message: "Open a terminal to start a session." });
      return undefined;
    }
    if (!emulator) {
      setStatus({ status: "idle", message: "Preparing terminal..." });
      return undefined;
    }
    const { term, fit } = emulator;
    let current = true;
    const output = createEmulatorFeed(term, () => all.bufferText(shownKey));
    fit.fit();
    setStatus({ status: "connecting", message: "Starting terminal session..." });
    const open = all.opened.has(shownKey) ? Promise.resolve() : terminalOpen(workspaceId, activeId, term.cols, term.rows).then(() => void all.opened.add(shownKey));
    open.then(
      () => {
        if (!current) return;
        setStatus({ status: "ready", message: "Terminal ready." });
        setOpenedKey(shownKey);
        if (lastReplayed.current !== shownKey) {
          lastReplayed.current = shownKey;
          output.catchUp();
        }
        all.sink.current = { key: shownKey, write: output.write, redraw: output.redraw };
        term.refresh(0, term.rows - 1);
        term.focus();
      },
      (error) => {
        if (!current) return;
        setStatus({ status: "error", message: "Failed to start terminal session." });
        all.debug("terminal open error", errorText(error));
      },
    );
    return () => {
      current = false;
      output.stop();
      if (all.sink.current?.key === shownKey) all.sink.current = null;
    };
  }, [workspaceId, activeId, shownKey, emulator]);

  // The shell follows the panel's size.
  useEffect(() => {
    if (!emulator || !shownKey || openedKey !== shownKey || !activeId || !container.current) return undefined;
    const { term, fit } = emulator;
    const resize = () => {
      fit.fit();
      const all = latest.current.terminals;
      void terminalResize(workspaceId, activeId, term.cols, term.rows).catch((error) =>
        all.shellFailed(shownKey, "terminal resize error", error),
      );
    };
    resize();
    const observer = new ResizeObserver(() => resize());
    observer.observe(container.current);
    return () => observer.disconnect();
  }, [emulator, openedKey, workspaceId, activeId, shownKey]);

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="terminal-panel">
      <TerminalTabs workspaceId={workspaceId} tabs={tabs} activeId={activeId} terminals={terminals} />
      <div className="relative min-h-0 flex-1 bg-[#070707]">
        <div ref={container} data-testid="terminal-screen" className="absolute inset-0 p-1.5" />
        {status.status !== "ready" && (
          <p role="status" className={`absolute inset-x-0 top-1/3 px-4 text-center text-xs ${status.status === "error" ? "text-red-300" : "text-zinc-500"}`}>
            {status.message}
          </p>
        )}
      </div>
    </div>
  );
}
