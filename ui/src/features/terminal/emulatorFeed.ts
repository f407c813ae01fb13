// How a shell's output reaches the emulator: written once per animation frame, in slices of at most
// WRITE_SLICE characters. When the emulator falls more than BACKLOG_LIMIT characters behind (a command that
// floods the terminal), what arrives meanwhile is not handed to it; once it has caught up it is reset and shown
// the kept output instead, which holds the same screen. The page so keeps reading the event socket at the
// stream's pace.
import type { Terminal } from "@xterm/xterm";
import { clearsScreen } from "./terminalModel";

// Characters handed to the emulator and not yet drawn, past which the panel stops feeding it (see below).
const BACKLOG_LIMIT = 1_000_000;
// The emulator parses each write whole before it gives the page a turn, so output goes to it in slices of at
// most this many characters: a frame's worth of a flood, or a replay of the kept output, cannot hold up keys.
const WRITE_SLICE = 4_096;

export interface EmulatorFeed {
  // Output of the shell, for the next frame.
  write: (data: string) => void;
  // The kept output was read back from the backend: the screen is drawn from it once what the emulator was
  // handed is drawn.
  redraw: () => void;
  // The screen drawn anew from the kept output.
  catchUp: () => void;
  // The shell is no longer shown: what waits for a frame goes out now.
  stop: () => void;
}

// `kept` answers the shell's kept output; nothing is drawn after `stop`.
export function createEmulatorFeed(term: Terminal, kept: () => string): EmulatorFeed {
  let current = true;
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
    feed(kept());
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
  return {
    write(data) {
      if (behind) return;
      pending += data;
      if (!frame) frame = requestAnimationFrame(flush);
    },
    redraw() {
      pending = "";
      behind = true;
      if (backlog === 0) catchUp();
    },
    catchUp,
    stop() {
      current = false;
      if (frame) cancelAnimationFrame(frame);
      if (pending && !behind) term.write(pending);
    },
  };
}
