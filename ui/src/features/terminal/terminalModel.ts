// What the terminal panel keeps per shell, apart from the emulator: the tab records, the session key the
// backend uses, and the output buffer of each shell (the newest 200000 characters; a clear-screen sequence
// starts it anew), from which a shell's screen is replayed when it is shown again.

export interface TerminalTab {
  id: string;
  title: string;
}

export const BUFFER_LIMIT = 200_000;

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
