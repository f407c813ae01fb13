// What the terminal panel keeps per shell, apart from the emulator: the tab records, the session key the
// backend uses, and the output buffer of each shell (the newest 200000 characters; a clear-screen sequence
// starts it anew), from which a shell's screen is replayed when it is shown again. The backend keeps the same
// window, which the page reads back when its event socket reopens.
import { TERMINAL_KEPT_CHARS } from "../../bridge/types";
import { quietTimer, type QuietTimer } from "../../services/quietTimer";

export interface TerminalTab {
  id: string;
  title: string;
}

export const BUFFER_LIMIT = TERMINAL_KEPT_CHARS;

export const sessionKey = (workspaceId: string, terminalId: string) => `${workspaceId}:${terminalId}`;

// A version-4 UUID, or "terminal-{ms}-{hex fraction}" where the browser offers none.
export function newTerminalId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `terminal-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// ESC "[" digits or ";" then "2J" or "3J" or "H", or ESC "c".
// eslint-disable-next-line no-control-regex
const CLEAR_SCREEN = /\x1b\[[\d;]*(?:[23]J|H)|\x1bc/;

export const clearsScreen = (data: string) => CLEAR_SCREEN.test(data);

// One shell's output as chunks, so that a fast stream appends without copying what it holds; the oldest
// chunks are dropped once the rest still covers the limit, and `text` cuts to exactly the limit.
export class OutputBuffer {
  private chunks: string[] = [];
  private length = 0;

  add(data: string) {
    if (clearsScreen(data)) {
      this.chunks = [];
      this.length = 0;
    }
    this.chunks.push(data);
    this.length += data.length;
    while (this.chunks.length > 1 && this.length - this.chunks[0].length >= BUFFER_LIMIT) this.length -= this.chunks.shift()!.length;
  }

  text(): string {
    const all = this.chunks.join("");
    this.chunks = all ? [all.slice(-BUFFER_LIMIT)] : [];
    this.length = this.chunks[0]?.length ?? 0;
    return this.chunks[0] ?? "";
  }
}

// How many of `chunks`, from the first, `kept` already ends with (the most that fit).
function alreadyKept(kept: string, chunks: string[]): number {
  let joined = chunks.join("");
  for (let count = chunks.length; count > 0; count--) {
    if (kept.endsWith(joined)) return count;
    joined = joined.slice(0, joined.length - chunks[count - 1].length);
  }
  return 0;
}

// The output buffers of every shell, and the rereads of their kept output. What was queued for an event
// socket that the backend closed (a page far behind a flood) never arrives, so after the socket reopens each
// open shell's output is read back from the backend and its screen drawn anew from that. Output that arrives
// while the read is on its way is held: the part the answer already ends with is dropped, the rest follows it.
export class ShellOutputs {
  private buffers = new Map<string, OutputBuffer>();
  private rereads = new Map<string, { token: number; held: string[] }>();
  private lastToken = 0;

  // False while the shell's output is being read back: the data is held for the answer, not shown yet.
  add(key: string, data: string): boolean {
    const reread = this.rereads.get(key);
    if (reread) {
      reread.held.push(data);
      return false;
    }
    this.buffer(key).add(data);
    return true;
  }

  // A later reread of the same shell supersedes an earlier one still on its way.
  beginReread(key: string): number {
    const token = ++this.lastToken;
    this.rereads.set(key, { token, held: this.rereads.get(key)?.held ?? [] });
    return token;
  }

  // Ends a reread with the backend's kept output, or null when the read failed (the held output is then added
  // to what the page had). False when the reread was superseded or forgotten; otherwise the shell's screen is
  // to be drawn anew from text().
  endReread(key: string, token: number, kept: string | null): boolean {
    const reread = this.rereads.get(key);
    if (reread?.token !== token) return false;
    this.rereads.delete(key);
    let rest = reread.held;
    if (kept !== null) {
      this.buffers.set(key, new OutputBuffer());
      this.buffer(key).add(kept);
      rest = rest.slice(alreadyKept(kept, rest));
    }
    for (const data of rest) this.buffer(key).add(data);
    return true;
  }

  text(key: string): string {
    return this.buffers.get(key)?.text() ?? "";
  }

  forget(key: string) {
    this.buffers.delete(key);
    this.rereads.delete(key);
  }

  private buffer(key: string): OutputBuffer {
    let buffer = this.buffers.get(key);
    if (!buffer) this.buffers.set(key, (buffer = new OutputBuffer()));
    return buffer;
  }
}

// How long a shell's output must be quiet, after the backend skipped some of it, before its kept output is read.
export const SKIPPED_QUIET_MS = 200;

// Shells whose output the backend skipped for this page (it fell behind a flood, and the backend dropped what
// newer output had made stale): the newest output still reaches the screen at once, and once the shell has been
// quiet for a moment its kept output is read back, so that its screen and scrollback hold what the shell wrote.
// One quiet timer per shell: output only moves the due time.
export class SkippedShells {
  private due = new Map<string, { timer: QuietTimer; reread: () => void }>();

  constructor(private readonly quietMs = SKIPPED_QUIET_MS) {}

  // `reread` runs once the shell has been quiet for the while (once, however many skips came before).
  skipped(key: string, reread: () => void) {
    let entry = this.due.get(key);
    if (entry) entry.reread = reread;
    else {
      const timer = quietTimer(this.quietMs, () => {
        const waiting = this.due.get(key);
        this.due.delete(key);
        waiting?.reread();
      });
      entry = { timer, reread };
      this.due.set(key, entry);
    }
    entry.timer.poke();
  }

  // Output of a shell: a wanted reread waits until it is quiet again.
  output(key: string) {
    this.due.get(key)?.timer.poke();
  }

  forget(key: string) {
    this.due.get(key)?.timer.cancel();
    this.due.delete(key);
  }

  forgetAll() {
    for (const key of [...this.due.keys()]) this.forget(key);
  }
}
