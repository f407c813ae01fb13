// How a shell's output reaches the emulator: once per animation frame, and at most what a frame can show. The
// emulator parses each write whole before it gives the page a turn, and a key's echo is parsed behind whatever
// it was handed before, so when more arrived since the last frame than a frame can show (a command that floods
// the terminal), the older part is dropped and only the newest lines are written; while the emulator is still
// parsing, nothing more is handed to it and what waits is cut the same way. The dropped output stays in the
// shell's kept output (here and in the backend): once the stream has been quiet for a moment, the screen and its
// scrollback are drawn anew from it.
import type { Terminal } from "@xterm/xterm";
import { quietTimer } from "../../services/quietTimer";
import { clearsScreen } from "./terminalModel";

// Replays of the kept output go to the emulator in slices of at most this many characters, so that keys are
// handled between them.
const WRITE_SLICE = 4_096;
// A frame never writes fewer characters than this, however small the screen.
const MIN_FRAME_CHARS = 8_192;
// How long a stream must be quiet, after output was dropped, before the screen is drawn anew from the kept output.
const QUIET_MS = 200;

// The characters a frame hands the emulator at most: the screen's cells twice over, for the escape sequences
// that colour them.
export const frameChars = (rows: number, cols: number) => Math.max(MIN_FRAME_CHARS, rows * cols * 2);
// The line breaks a frame hands the emulator at most: the screen's rows twice over. Only the screen's rows can
// show, and each line break past them is a scroll the emulator pays for (a flood of short lines is mostly that).
export const frameLines = (rows: number) => rows * 2;

// The newest output of `chunks` (oldest first) that fits `limit` characters and `lines` line breaks: all of it
// when it fits, else what follows the first line that begins among its last `limit` characters (so the emulator
// starts on a whole line) and at most `lines` line breaks, or the last `limit` characters as they are when no
// line begins there. `dropped` says whether anything was left out.
export function newestOutput(chunks: readonly string[], limit: number, lines = Infinity): { text: string; dropped: boolean } {
  let length = 0;
  let first = chunks.length;
  while (first > 0 && length < limit) length += chunks[--first].length;
  let text: string;
  let dropped = false;
  if (length <= limit && first === 0) text = chunks.join("");
  else {
    const tail = chunks.slice(first).join("").slice(-limit);
    const lineStart = tail.indexOf("\n");
    text = lineStart >= 0 && lineStart < tail.length - 1 ? tail.slice(lineStart + 1) : tail;
    dropped = true;
  }
  // What follows the line break that has `lines` more after it, if there is one.
  let at = text.length;
  for (let breaks = 0; breaks <= lines; breaks++) {
    at = at > 0 ? text.lastIndexOf("\n", at - 1) : -1;
    if (at < 0) return { text, dropped };
  }
  return { text: text.slice(at + 1), dropped: true };
}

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

// The emulator as the feed uses it.
export type FedTerminal = Pick<Terminal, "write" | "reset" | "scrollToTop" | "rows" | "cols">;

// `kept` answers the shell's kept output; nothing is drawn after `stop`.
export function createEmulatorFeed(term: FedTerminal, kept: () => string): EmulatorFeed {
  let current = true;
  let pending: string[] = [];
  let frame = 0;
  // Characters handed to the emulator and not yet parsed.
  let backlog = 0;
  // Output was left out of the screen: it is drawn anew from the kept output once the stream is quiet.
  let dropped = false;
  let redrawWanted = false;

  const hand = (data: string, slice: number) => {
    const clears = clearsScreen(data);
    for (let at = 0; at < data.length; at += slice) {
      const part = data.slice(at, at + slice);
      const last = at + slice >= data.length;
      backlog += part.length;
      term.write(part, () => {
        backlog -= part.length;
        if (last && clears) term.scrollToTop();
        if (backlog === 0 && current) parsed();
      });
    }
  };
  // The emulator has parsed all it was handed: a wanted redraw, else what waits, goes next.
  const parsed = () => {
    if (redrawWanted) return catchUp();
    if (pending.length && !frame) frame = requestAnimationFrame(flush);
  };
  const catchUp = () => {
    redrawWanted = false;
    dropped = false;
    pending = [];
    term.reset();
    hand(kept(), WRITE_SLICE);
  };
  const flush = () => {
    frame = 0;
    // A redraw that fell due while this frame was awaited: nothing else would start it once the emulator is idle.
    if (redrawWanted) {
      if (backlog === 0) catchUp();
      return;
    }
    const newest = newestOutput(pending, frameChars(term.rows, term.cols), frameLines(term.rows));
    if (newest.dropped) {
      dropped = true;
      pending = [newest.text];
      waitForQuiet();
    }
    if (backlog > 0) return; // written once the emulator has parsed what it holds
    pending = [];
    if (newest.text) hand(newest.text, newest.text.length);
  };
  // One timer for the whole flood: each write only moves the moment it is due.
  const quiet = quietTimer(QUIET_MS, () => {
    if (!dropped || !current) return;
    redrawWanted = true;
    if (backlog === 0 && !frame) catchUp();
  });
  const waitForQuiet = () => quiet.poke();
  return {
    write(data) {
      if (redrawWanted) return; // the redraw's kept output holds it
      pending.push(data);
      if (dropped) waitForQuiet();
      if (!frame) frame = requestAnimationFrame(flush);
    },
    redraw() {
      pending = [];
      redrawWanted = true;
      if (backlog === 0) catchUp();
    },
    catchUp,
    stop() {
      current = false;
      quiet.cancel();
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      if (pending.length && !redrawWanted) term.write(newestOutput(pending, frameChars(term.rows, term.cols), frameLines(term.rows)).text);
      pending = [];
    },
  };
}
