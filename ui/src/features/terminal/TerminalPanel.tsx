// The "Terminal" tab of the right panel: the active workspace's shells as tabs over one terminal emulator
// (xterm.js with its fit add-on, loaded on first use). The emulator exists only while the panel is shown;
// the shells and their output outlive it (useTerminals.ts). Output reaches the emulator in one write per
// animation frame, so that a fast stream cannot flood the page with writes; after the event socket reopens
// the shown shell is redrawn from its output as the backend kept it.
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";
import { Plus, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { terminalOpen, terminalResize } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { clearsScreen, sessionKey } from "./terminalModel";
import type { Terminals } from "./useTerminals";

type Status = "idle" | "connecting" | "ready" | "error";

const THEME = {
  background: "#070707",
  foreground: "#ffffff",
  cursor: "#ffffff",
  cursorAccent: "#070707",
  selectionBackground: "rgba(255, 255, 255, 0.25)",
  selectionForeground: "#ffffff",
  black: "#070707",
  red: "#990000",
  green: "#00a600",
  yellow: "#999900",
  blue: "#0000b2",
  magenta: "#b200b2",
  cyan: "#00a6b2",
  white: "#bfbfbf",
  brightBlack: "#666666",
  brightRed: "#e50000",
  brightGreen: "#00d900",
  brightYellow: "#e5e500",
  brightBlue: "#0000ff",
  brightMagenta: "#e500e5",
  brightCyan: "#00e5e5",
  brightWhite: "#e5e5e5",
};

interface Emulator {
  term: Terminal;
  fit: FitAddon;
}

async function createEmulator(container: HTMLElement): Promise<Emulator> {
  const [{ Terminal }, { FitAddon }] = await Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit"), import("@xterm/xterm/css/xterm.css")]);
  const term = new Terminal({
    cursorBlink: true,
    cursorStyle: "block",
    fontSize: 12,
    lineHeight: 1,
    fontFamily: 'Menlo, "SF Mono", Monaco, "Courier New", monospace',
    allowTransparency: false,
    scrollback: 5000,
    theme: THEME,
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);
  return { term, fit };
}

// Characters handed to the emulator and not yet drawn, past which the panel stops feeding it (see below).
const BACKLOG_LIMIT = 1_000_000;
// The emulator parses each write whole before it gives the page a turn, so output goes to it in slices of at
// most this many characters: a frame's worth of a flood, or a replay of the kept output, cannot hold up keys.
const WRITE_SLICE = 4_096;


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
      all.sink.current = null;
      setStatus({ status: "idle", message: "Open a terminal to start a session." });
      return undefined;
    }
    if (!emulator) {
      setStatus({ status: "idle", message: "Preparing terminal..." });
      return undefined;
    }
    const { term, fit } = emulator;
    let current = true;
    // Output for the emulator, written once per animation frame. When the emulator falls more than
    // BACKLOG_LIMIT characters behind (a command that floods the terminal), what arrives meanwhile is not
    // handed to it; once it has caught up it is reset and shown the kept output instead, which holds the
    // same screen. The page so keeps reading the event socket at the stream's pace.
    let pending = "";
    let frame = 0;
    let backlog = 0;
    let behind = false;
    const feed = (data: string) => {
      const clears = clearsScreen(data);
      for (let at = 0; at < data.length; at += WRITE_SLICE) {
        const slice = data.slice(at, at + WRITE_SLICE);
        const last = at + WRITE_SLICE >= data.length;
        backlog += slice.length;
        term.write(slice, () => {
          backlog -= slice.length;
          if (last && clears) term.scrollToTop();
          if (backlog === 0 && behind && current) catchUp();
        });
      }
    };
    const catchUp = () => {
      behind = false;
      term.reset();
      feed(all.bufferText(shownKey));
    };
    const flush = () => {
      frame = 0;
      const data = pending;
      pending = "";
      if (behind) return;
      if (backlog > BACKLOG_LIMIT) {
        behind = true;
        return;
      }
      feed(data);
    };
    const write = (data: string) => {
      if (behind) return;
      pending += data;
      if (!frame) frame = requestAnimationFrame(flush);
    };
    // The kept output was read back from the backend: the screen is drawn from it once what the emulator
    // was handed is drawn.
    const redraw = () => {
      pending = "";
      behind = true;
      if (backlog === 0) catchUp();
    };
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
          catchUp();
        }
        all.sink.current = { key: shownKey, write, redraw };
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
      if (frame) cancelAnimationFrame(frame);
      if (pending && !behind) term.write(pending);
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
      <div role="tablist" aria-label="Terminals" className="flex shrink-0 items-center gap-1 overflow-x-auto border-b border-zinc-800 px-2 py-1">
        {tabs.map((tab) => (
          <div key={tab.id} className={`flex items-center rounded-md text-xs ${tab.id === activeId ? "bg-zinc-800 text-zinc-100" : "text-zinc-400 hover:bg-zinc-900"}`}>
            <button type="button" role="tab" aria-selected={tab.id === activeId} onClick={() => terminals.selectTab(workspaceId, tab.id)} className="px-2 py-1 outline-none focus-visible:ring-2 focus-visible:ring-zinc-500">
              {tab.title}
            </button>
            <button
              type="button"
              aria-label={`Close ${tab.title}`}
              onClick={() => terminals.closeTab(workspaceId, tab.id)}
              className="mr-1 flex h-4 w-4 items-center justify-center rounded text-zinc-500 hover:bg-zinc-700 hover:text-zinc-100"
            >
              <X size={11} aria-hidden />
            </button>
          </div>
        ))}
        <button
          type="button"
          aria-label="New terminal"
          onClick={() => terminals.addTab(workspaceId)}
          className="flex h-6 w-6 items-center justify-center rounded-md text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100"
        >
          <Plus size={13} aria-hidden />
        </button>
      </div>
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
