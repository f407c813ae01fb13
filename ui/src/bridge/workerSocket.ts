// The page's event socket with the browser's work per WebSocket message moved off the page's thread: a worker
// (eventSocketWorker.ts) holds the socket and hands the frames over in batches, which the page reads here one
// by one, as a WebSocket's message events would come. A large batch is read in slices of a few milliseconds, so
// that frames are drawn between them; the worker sends the next batch once this one is read, or, after a batch
// that carried a shell's output, once the page has also drawn a frame.
import { TERMINAL_KEPT_CHARS, type TerminalOutput } from "./types";

export type ToEventSocket = { kind: "connect"; url: string } | { kind: "taken" };
// `shellOutput`: the batch carries a shell's output (see SHELL_BATCH_UNITS).
export type FromEventSocket = { kind: "open" } | { kind: "frames"; frames: string[]; shellOutput: boolean } | { kind: "closed" };

// What the transport uses of a WebSocket.
export interface EventSocket {
  onopen: (() => void) | null;
  onmessage: ((message: { data: unknown }) => void) | null;
  onclose: (() => void) | null;
  close(): void;
}

export interface SocketWorker {
  postMessage(message: ToEventSocket): void;
  terminate(): void;
  onmessage: ((event: { data: FromEventSocket }) => void) | null;
  onerror: (() => void) | null;
}

// Short enough that a frame's own work (rendering what the slices changed, style and layout) still fits between
// them: with 8 ms slices most frames of a streaming thread took over 25 ms.
const SLICE_MS = 4;

export class WorkerSocket implements EventSocket {
  onopen: (() => void) | null = null;
  onmessage: ((message: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  private worker: SocketWorker | null;
  private frames: string[] = [];
  private read = 0;
  private reading = false;
  private opened = false;
  private remoteClosed = false;

  private shellOutput = false;

  // `failedToStart`: the worker failed before the socket opened (its code did not load, say). `afterFrame` runs
  // its callback once the page has drawn its next frame.
  constructor(
    url: string,
    createWorker: () => SocketWorker,
    private readonly nextTask: (run: () => void) => void,
    private readonly failedToStart: () => void = () => undefined,
    private readonly afterFrame: (run: () => void) => void = afterNextFrame,
  ) {
    const worker = createWorker();
    this.worker = worker;
    worker.onmessage = ({ data }) => this.receive(data);
    worker.onerror = () => {
      if (!this.opened) this.failedToStart();
      this.end();
    };
    worker.postMessage({ kind: "connect", url });
  }

  // As a WebSocket's: nothing more is read, and onclose follows. Ending the worker closes its socket.
  close(): void {
    const worker = this.stopWorker();
    if (worker) this.nextTask(() => this.onclose?.());
  }

  private receive(message: FromEventSocket) {
    if (message.kind === "open") {
      this.opened = true;
      this.onopen?.();
    } else if (message.kind === "frames") {
      // A batch comes while another is read only as the socket ends; a large one is never spread into a call.
      this.frames = this.frames.length === 0 ? message.frames : this.frames.concat(message.frames);
      this.shellOutput = message.shellOutput;
      if (!this.reading) {
        this.reading = true;
        this.readFrames();
      }
    } else {
      this.remoteClosed = true;
      if (!this.reading) this.end();
    }
  }

  private readFrames = () => {
    if (!this.worker) return;
    const until = performance.now() + SLICE_MS;
    while (this.read < this.frames.length) {
      const data = this.frames[this.read++];
      try {
        this.onmessage?.({ data });
      } catch (error) {
        console.error("[events] event handler failed", error);
      }
      if (!this.worker) return; // closed by a handler
      if (this.read < this.frames.length && performance.now() >= until) {
        this.nextTask(this.readFrames);
        return;
      }
    }
    this.frames = [];
    this.read = 0;
    this.reading = false;
    if (this.remoteClosed) this.end();
    else if (this.shellOutput) this.afterFrame(() => this.worker?.postMessage({ kind: "taken" }));
    else this.worker?.postMessage({ kind: "taken" });
  };

  private stopWorker(): SocketWorker | null {
    const worker = this.worker;
    if (!worker) return null;
    this.worker = null;
    this.frames = [];
    this.read = 0;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
    return worker;
  }

  private end() {
    if (this.stopWorker()) this.onclose?.();
  }
}

// Text of frames the page has not taken yet, in UTF-16 units, past which the worker closes the socket: the
// backend's own bound for a page that stops reading (64 MiB), which the worker's reading would otherwise hide.
export const WAITING_LIMIT = 64 * 1024 * 1024;

const TERMINAL_OUTPUT_FRAME = '{"event":"terminal-output"';
// How the backend writes a terminal's output: the payload's members always in this order, the output last.
const TERMINAL_PAYLOAD = '{"event":"terminal-output","payload":';
const TERMINAL_IDS = '{"workspaceId":';
const DATA_MEMBER = ',"data":"';
const FRAME_END = '"}}';

// Where the output's text begins in a "terminal-output" frame as the backend writes it; -1 for any other form.
function outputStart(frame: string): number {
  if (!frame.startsWith(TERMINAL_IDS, TERMINAL_PAYLOAD.length) || !frame.endsWith(FRAME_END)) return -1;
  const data = frame.indexOf(DATA_MEMBER, TERMINAL_PAYLOAD.length);
  return data < 0 ? -1 : data + DATA_MEMBER.length;
}

// The shell and the length of the output a "terminal-output" frame carries; null for any other frame. Read from
// the frame's text without parsing it: the ids' text before the output names the shell (a quote inside an id is
// escaped, so the first `,"data":"` is the member's), and the output's length is its text less its escapes.
export function terminalOutputOf(frame: string): { shell: string; chars: number } | null {
  if (!frame.startsWith(TERMINAL_OUTPUT_FRAME)) return null;
  const start = outputStart(frame);
  if (start >= 0) {
    return { shell: frame.slice(TERMINAL_PAYLOAD.length, start - DATA_MEMBER.length), chars: unescapedLength(frame, start, frame.length - FRAME_END.length) };
  }
  try {
    const { workspaceId, terminalId, data } = (JSON.parse(frame) as { payload: TerminalOutput }).payload;
    return { shell: `${TERMINAL_IDS}${JSON.stringify(workspaceId)},"terminalId":${JSON.stringify(terminalId)}`, chars: data.length };
  } catch {
    return null;
  }
}

const BACKSLASH = 92;
const LETTER_N = 110;
const LETTER_U = 117;
const escapeLength = (text: string, at: number) => (text.charCodeAt(at + 1) === LETTER_U ? 6 : 2);
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

// A "terminal-output" frame of `chars` characters of output (as terminalOutputOf counts them) cut to its newest
// `units`: from the first line that begins among them, else from where they begin; null when the frame is in
// another form. The cut falls between escapes and never between the halves of a character.
export function newestOfFrame(frame: string, chars: number, units: number): { frame: string; chars: number } | null {
  const start = outputStart(frame);
  if (start < 0) return null;
  const end = frame.length - FRAME_END.length;
  // Past the oldest `chars - units` characters.
  let at = start;
  for (let left = chars - units; left > 0 && at < end; ) {
    const escape = frame.indexOf("\\", at);
    const plain = (escape < 0 || escape >= end ? end : escape) - at;
    if (plain >= left) {
      at += left;
      break;
    }
    left -= plain + 1;
    at += plain;
    if (at < end) at += escapeLength(frame, at);
  }
  if (at < end && isLowSurrogate(frame.charCodeAt(at))) at += 1;
  else if (frame.charCodeAt(at) === BACKSLASH && frame.charCodeAt(at + 1) === LETTER_U && isLowSurrogate(parseInt(frame.slice(at + 2, at + 6), 16))) at += 6;
  // The first line that begins there.
  for (let escape = frame.indexOf("\\", at); escape >= 0 && escape < end; escape = frame.indexOf("\\", escape + escapeLength(frame, escape))) {
    if (frame.charCodeAt(escape + 1) !== LETTER_N) continue;
    if (escape + 2 < end) at = escape + 2;
    break;
  }
  const cut = frame.slice(0, start) + frame.slice(at);
  return { frame: cut, chars: unescapedLength(cut, start, cut.length - FRAME_END.length) };
}

// The UTF-16 length of the JSON string text between `from` and `to` once its escapes are read: `\uXXXX` is one
// unit, any other escape one character.
function unescapedLength(text: string, from: number, to: number): number {
  let length = to - from;
  for (let at = text.indexOf("\\", from); at >= 0 && at < to; at = text.indexOf("\\", at)) {
    const escape = escapeLength(text, at);
    length -= escape - 1;
    at += escape;
  }
  return length;
}

// UTF-16 units of a flooding shell's output that a batch carries at most: about what the terminal can show in a
// frame (its screen's cells, twice over for the escapes that colour them). A shell floods when its output was in
// the last batch too; a page behind a flood is handed the newest of it and told that older output was skipped,
// as the backend tells it: it reads the shell's kept output back from the backend once the shell is quiet. The
// page takes at most one batch with a shell's output a frame, so a flood costs it about a screenful a frame,
// however fast the shell writes. A shell's first output after a quiet batch (a full-screen program's redraw) is
// only cut to what the page keeps of it (TERMINAL_KEPT_CHARS).
export const SHELL_BATCH_UNITS = 16 * 1024;

// The notice that a shell's output was skipped, as the backend writes it: `shell` is the payload's text up to the output.
const skippedNotice = (shell: string) => `{"event":"terminal-output-skipped","payload":${shell}}}`;

// The frames waiting for the page. Once a shell's newer output waiting fills its limit (SHELL_BATCH_UNITS for a
// flooding shell), its older frames are dropped; the first dropped one of a batch is replaced by the notice that
// output of the shell was skipped.
class Waiting {
  frames: (string | null)[] = [];
  size = 0;
  private dropped = 0;
  private shells = new Map<string, { at: number[]; chars: number[]; total: number; noticed: boolean }>();
  // The shells whose output was in the last batch.
  private flooding = new Set<string>();

  constructor(
    private readonly shellUnits: number,
    private readonly keptChars: number,
  ) {}

  add(frame: string) {
    const output = terminalOutputOf(frame);
    if (!output) return this.push(frame);
    let shell = this.shells.get(output.shell);
    if (!shell) this.shells.set(output.shell, (shell = { at: [], chars: [], total: 0, noticed: false }));
    let chars = output.chars;
    const limit = this.flooding.has(output.shell) ? this.shellUnits : this.keptChars;
    // A frame over the limit (the backend gathers up to 64 KiB) keeps only its newest output.
    const newest = chars > limit ? newestOfFrame(frame, chars, limit) : null;
    if (newest) {
      if (!shell.noticed) this.push(skippedNotice(output.shell));
      shell.noticed = true;
      ({ frame, chars } = newest);
    }
    this.push(frame);
    shell.at.push(this.frames.length - 1);
    shell.chars.push(chars);
    shell.total += chars;
    while (shell.at.length > 1 && shell.total - shell.chars[0] >= limit) {
      const at = shell.at.shift()!;
      shell.total -= shell.chars.shift()!;
      this.size -= this.frames[at]!.length;
      if (shell.noticed) {
        this.frames[at] = null;
        this.dropped += 1;
      } else {
        shell.noticed = true;
        this.frames[at] = skippedNotice(output.shell);
        this.size += this.frames[at]!.length;
      }
    }
  }

  private push(frame: string) {
    this.frames.push(frame);
    this.size += frame.length;
  }

  // Hands over the frames in order and starts anew.
  take(): { frames: string[]; shellOutput: boolean } {
    const frames = this.dropped ? this.frames.filter((frame): frame is string => frame !== null) : (this.frames as string[]);
    this.flooding = new Set(this.shells.keys());
    this.frames = [];
    this.size = 0;
    this.dropped = 0;
    this.shells.clear();
    return { frames, shellOutput: this.flooding.size > 0 };
  }
}

// UTF-16 units of frames received since the last acknowledgement past which the worker sends the next. The
// backend's window of unacknowledged bytes (64 KiB) always holds more than this, so a full window always brings
// an acknowledgement, even when one frame alone is larger than the window.
export const ACK_UNITS = 16 * 1024;

// The socket as the worker uses it: it also sends its acknowledgements.
export interface AckingSocket extends EventSocket {
  send(text: string): void;
}

// The event socket's address with the backend told that this end acknowledges what it receives.
export function withAcks(url: string): string {
  return `${url}${url.includes("?") ? "&" : "?"}acks=1`;
}

// The worker's side: holds the socket, so that the browser's work for each WebSocket message (there is one per
// backend event) is done off the page's thread. A batch is sent when the page has taken the last one: a page
// that keeps up gets each frame at once, a busy page gets what came meanwhile in one message (with at most a
// batch's worth of each flooding shell's output). A page that stops taking them loses the socket once
// WAITING_LIMIT is waiting, as the backend would close it, and reconnects.
// The worker tells the backend how many frames it has received in all (a decimal count) whenever ACK_UNITS
// more have come: the backend then has only a window's worth written ahead, and a flood waits in its queue,
// where a shell's stale output is dropped, instead of in the sockets' buffers in front of the newest output.
export function serveEventSocket(
  scope: { postMessage(message: FromEventSocket): void; onmessage: ((event: { data: ToEventSocket }) => void) | null },
  Socket: new (url: string) => AckingSocket,
  waitingLimit = WAITING_LIMIT,
  shellUnits = SHELL_BATCH_UNITS,
  keptChars = TERMINAL_KEPT_CHARS,
): void {
  const waiting = new Waiting(shellUnits, keptChars);
  let batchOut = false;
  const sendBatch = () => {
    if (batchOut || waiting.frames.length === 0) return;
    batchOut = true;
    scope.postMessage({ kind: "frames", ...waiting.take() });
  };
  scope.onmessage = ({ data: message }) => {
    if (message.kind === "taken") {
      batchOut = false;
      sendBatch();
      return;
    }
    let socket: AckingSocket;
    try {
      socket = new Socket(withAcks(message.url));
    } catch {
      scope.postMessage({ kind: "closed" });
      return;
    }
    let received = 0;
    let unacknowledged = 0;
    socket.onopen = () => scope.postMessage({ kind: "open" });
    socket.onmessage = ({ data }) => {
      received += 1;
      unacknowledged += typeof data === "string" ? data.length : ACK_UNITS;
      if (unacknowledged >= ACK_UNITS) {
        unacknowledged = 0;
        socket.send(String(received));
      }
      if (typeof data !== "string") return;
      waiting.add(data);
      sendBatch();
      if (waiting.size > waitingLimit) socket.close();
    };
    socket.onclose = () => {
      // Every frame that came before the end reaches the page before it hears of the end.
      if (waiting.frames.length) scope.postMessage({ kind: "frames", ...waiting.take() });
      scope.postMessage({ kind: "closed" });
    };
  };
}

// A task of its own, after those already queued (a timer would be clamped once nested).
export function nextTask(run: () => void): void {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    run();
  };
  channel.port2.postMessage(null);
}

// Runs `run` once the page has drawn its next frame; a hidden page draws none, so a timer stands in there.
export function afterNextFrame(run: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    run();
  };
  const timer = setTimeout(once, FRAME_FALLBACK_MS);
  requestAnimationFrame(() => nextTask(once));
}
const FRAME_FALLBACK_MS = 100;

let workerFailed = false;

// The page's event socket: in a worker where the page can start one, else a WebSocket of its own.
export function openPageEventSocket(url: string): EventSocket {
  if (workerFailed || typeof Worker !== "function" || typeof MessageChannel !== "function") return new WebSocket(url) as unknown as EventSocket;
  return new WorkerSocket(
    url,
    () => new Worker(new URL("./eventSocketWorker.ts", import.meta.url), { type: "module" }) as unknown as SocketWorker,
    nextTask,
    () => {
      workerFailed = true;
    },
  );
}
