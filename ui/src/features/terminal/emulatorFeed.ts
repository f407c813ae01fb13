// How a shell's output reaches the emulator: at once while it is idle, at most twice a frame (a short output
// any time), and each time at most what a frame can show. The emulator parses each write whole before it gives
// the page a turn, and a key's echo is parsed behind whatever it was handed before, so when more arrived than a
// frame can show (a command that floods the terminal), the older part is dropped and only the newest lines are
// written; while the emulator is still parsing, nothing more is handed to it and what waits is cut the same way.
// The dropped output stays in the shell's kept output (here and in the backend): once the stream has been quiet
// for a moment, the screen and its scrollback are drawn anew from it.
import type { Terminal } from "@xterm/xterm";
import { quietTimer } from "../../services/quietTimer";
import { SCROLLBACK_LINES } from "./emulator";
import { clearsScreen } from "./terminalModel";

// Replays of the kept output go to the emulator in slices of at most this many characters and line breaks, so
// that keys are handled between them: each line break past the screen is a scroll, the costliest thing the
// emulator parses (a slice of 4,096 characters of `yes` took 40-90 ms).
const WRITE_SLICE = 4_096;
const WRITE_SLICE_LINES = 64;
// A frame never writes fewer characters than this, however small the screen.
const MIN_FRAME_CHARS = 8_192;
// Output waiting for the emulator up to this many characters (a key's echo, a prompt) is handed over at once
// when the emulator is idle, even if this frame has already had its share.
const SHORT_OUTPUT = 1_024;
// Other output is handed over at most this many times a frame, each time at most a frame's worth: the second
// is for what ends a flood (the prompt after it) to show in the next frame rather than the one after.
const HANDS_PER_FRAME = 2;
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

// `text` cut into slices of at most `chars` characters and `lines` line breaks each.
export function outputSlices(text: string, chars: number, lines: number): string[] {
  const slices: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + chars);
    for (let breaks = 0, next = text.indexOf("\n", at); next >= 0 && next < end; next = text.indexOf("\n", next + 1)) {
      if (++breaks === lines) end = next + 1;
    }
    slices.push(text.slice(at, end));
    at = end;
  }
  return slices;
}

export interface EmulatorFeed {
  // Output of the shell.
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
  let pendingChars = 0;
  const setPending = (chunks: string[]) => {
    pending = chunks;
    pendingChars = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  };
  let frame = 0;
  // Characters handed to the emulator and not yet parsed.
  let backlog = 0;
  // Output was left out of the screen: it is drawn anew from the kept output once the stream is quiet.
  let dropped = false;
  let redrawWanted = false;
  // Times output was handed to the emulator since the last frame began.
  let handsThisFrame = 0;

  // `data` to the emulator, in `parts`.
  const hand = (data: string, parts = [data]) => {
    const clears = clearsScreen(data);
    for (const [index, part] of parts.entries()) {
      const last = index === parts.length - 1;
      backlog += part.length;
      term.write(part, () => {
        backlog -= part.length;
        if (last && clears) term.scrollToTop();
        if (backlog === 0 && current) parsed();
      });
    }
  };
  // The emulator has parsed all it was handed: a wanted redraw, else what waits, goes next (a short output at once).
  const parsed = () => {
    if (redrawWanted) return catchUp();
    if (pending.length && mayHand()) flush();
    else if (pending.length && !frame) frame = requestAnimationFrame(onFrame);
  };
  const catchUp = () => {
    redrawWanted = false;
    dropped = false;
    setPending([]);
    term.reset();
    // Only what the emulator would keep: its screen and scrollback, which hold at least that many lines.
    const newest = newestOutput([kept()], Infinity, term.rows + SCROLLBACK_LINES).text;
    hand(newest, outputSlices(newest, WRITE_SLICE, WRITE_SLICE_LINES));
  };
  const mayHand = () => handsThisFrame < HANDS_PER_FRAME || pendingChars <= SHORT_OUTPUT;
  const onFrame = () => {
    frame = 0;
    handsThisFrame = 0;
    flush();
  };
  const flush = () => {
    // A redraw that fell due while this frame was awaited: nothing else would start it once the emulator is idle.
    if (redrawWanted) {
      if (backlog === 0) catchUp();
      return;
    }
    const newest = newestOutput(pending, frameChars(term.rows, term.cols), frameLines(term.rows));
    if (newest.dropped) {
      dropped = true;
      setPending([newest.text]);
      waitForQuiet();
    }
    if (backlog > 0) return; // written once the emulator has parsed what it holds
    setPending([]);
    if (!newest.text) return;
    hand(newest.text);
    handsThisFrame += 1;
    if (!frame) frame = requestAnimationFrame(onFrame);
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
      pendingChars += data.length;
      if (dropped) waitForQuiet();
      // Output within the frame's share, or a short one, goes at once, so that the emulator has parsed it for the
      // next frame to show (a key's echo costs one frame, not two).
      if (backlog === 0 && mayHand()) flush();
      else if (!frame) frame = requestAnimationFrame(onFrame);
    },
    redraw() {
      setPending([]);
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
      setPending([]);
    },
  };
}
