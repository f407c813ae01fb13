import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeSocket } from "./fakeSocket";
import type { TerminalOutput } from "./types";
import { ACK_UNITS, WorkerSocket, afterNextFrame, newestOfFrame, serveEventSocket, terminalOutputOf, type AckingSocket, type FromEventSocket, type SocketWorker, type ToEventSocket } from "./workerSocket";

// The page's side and the worker's side wired as a browser wires them: each message is delivered in a task of its
// own, in order. The worker's socket is a FakeSocket driven by hand.
function connect(options: { nextTask?: (run: () => void) => void; failedToStart?: () => void; waitingLimit?: number; shellUnits?: number; keptChars?: number } = {}) {
  const queue: (() => void)[] = [];
  const pump = () => {
    while (queue.length) queue.shift()!();
  };
  const batches: number[] = [];
  const scope: Parameters<typeof serveEventSocket>[0] = {
    onmessage: null,
    postMessage: (message: FromEventSocket) => {
      if (message.kind === "frames") batches.push(message.frames.length);
      queue.push(() => worker.onmessage?.({ data: message }));
    },
  };
  const worker: SocketWorker & { terminated: boolean } = {
    onmessage: null,
    onerror: null,
    terminated: false,
    postMessage: (message: ToEventSocket) => queue.push(() => !worker.terminated && scope.onmessage?.({ data: message })),
    terminate: () => {
      worker.terminated = true;
    },
  };
  serveEventSocket(scope, FakeSocket as unknown as new (url: string) => AckingSocket, options.waitingLimit, options.shellUnits, options.keptChars);
  // The page's frames, drawn when the test says so.
  const frames: (() => void)[] = [];
  const drawFrame = () => {
    for (const run of frames.splice(0)) run();
  };
  const page = new WorkerSocket("ws://127.0.0.1:1/events?token=t", () => worker, options.nextTask ?? ((run) => queue.push(run)), options.failedToStart, (run) => frames.push(run));
  const received: unknown[] = [];
  let closes = 0;
  page.onmessage = ({ data }) => received.push(JSON.parse(String(data)).payload);
  page.onclose = () => (closes += 1);
  pump();
  const socket = FakeSocket.last();
  return { page, worker, socket, received, batches, closes: () => closes, pump, queue, drawFrame };
}

afterEach(() => {
  FakeSocket.instances = [];
  vi.restoreAllMocks();
});

describe("the event socket in a worker", () => {
  it("opens the address it was given and passes every frame on in order, batching what came while the page read", () => {
    const { page, socket, received, batches, pump } = connect();
    expect(socket.url).toBe("ws://127.0.0.1:1/events?token=t&acks=1");
    const opened = vi.fn();
    page.onopen = opened;
    socket.open();
    pump();
    expect(opened).toHaveBeenCalledOnce();

    // Five frames before the page has read the first: the first goes at once, the other four in one batch.
    for (let index = 0; index < 5; index += 1) socket.emit("e", index);
    pump();
    expect(received).toEqual([0, 1, 2, 3, 4]);
    expect(batches).toEqual([1, 4]);

    socket.emit("e", 5);
    pump();
    expect(received).toEqual([0, 1, 2, 3, 4, 5]);
  });

  it("reads a long batch in slices, each in a task of its own, without reordering", () => {
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const later: (() => void)[] = [];
    const { page, socket, received, pump } = connect({ nextTask: (run) => later.push(run) });
    const slices: unknown[][] = [];
    page.onmessage = ({ data }) => {
      now += 3; // each frame takes 3 ms: a slice of 4 ms holds two
      received.push(JSON.parse(String(data)).payload);
    };
    socket.open();
    socket.emit("e", 0);
    for (let index = 1; index <= 7; index += 1) socket.emit("e", index);
    pump();
    slices.push([...received]);
    while (later.length) {
      later.shift()!();
      pump();
      slices.push([...received]);
    }
    expect(received).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    // The first frame alone, then the batch of seven over four slices.
    expect(slices).toEqual([[0, 1, 2], [0, 1, 2, 3, 4], [0, 1, 2, 3, 4, 5, 6], [0, 1, 2, 3, 4, 5, 6, 7]]);
  });

  it("passes on every frame that came before the socket ended, then says it ended once", () => {
    const { socket, received, closes, pump, worker } = connect();
    socket.open();
    socket.emit("e", 1);
    socket.emit("e", 2);
    socket.emit("e", 3);
    socket.drop();
    pump();
    expect(received).toEqual([1, 2, 3]);
    expect(closes()).toBe(1);
    expect(worker.terminated).toBe(true);
  });

  it("closes the socket once more than its limit waits for a page that does not take it, after passing on what came", () => {
    // Each frame is 26 characters ({"event":"e","payload":NN}).
    const { socket, received, closes, pump } = connect({ waitingLimit: 110 });
    socket.open();
    pump();
    // The first frame goes out at once; while the page has not read it, four more may wait and a fifth is too many.
    for (let index = 10; index < 15; index += 1) socket.emit("e", index);
    expect(socket.closed).toBe(false);
    socket.emit("e", 15);
    expect(socket.closed).toBe(true);
    pump();
    expect(received).toEqual([10, 11, 12, 13, 14, 15]);
    expect(closes()).toBe(1);
  });

  it("hands a busy page a batch's worth of each flooding shell's newest output, says what it skipped, and one such batch a frame", () => {
    const { socket, received, batches, pump, drawFrame } = connect({ shellUnits: 10 });
    const output = (terminalId: string, data: string) => socket.emit("terminal-output", { workspaceId: "w", terminalId, data });
    const shown = (item: unknown) =>
      typeof item === "string" ? item : "data" in (item as object) ? `${(item as TerminalOutput).terminalId}:${(item as TerminalOutput).data}` : `skipped ${(item as TerminalOutput).terminalId}`;
    socket.open();
    pump();
    socket.emit("e", "first"); // goes out at once; the rest waits while the page has not read it
    output("a", "0");
    output("b", "0");
    pump();
    expect(received.map(shown)).toEqual(["first", "a:0", "b:0"]);
    // That batch carried shells' output: what comes next waits until the page has drawn a frame.
    output("a", "1111");
    output("b", "b1");
    socket.emit("e", "between");
    output("a", "22222");
    output("a", "333");
    output("a", "44");
    output("b", "b2");
    pump();
    expect(batches).toEqual([1, 2]);
    drawFrame();
    pump();
    // Both shells were in the last batch: shell a's newest ten characters need its last three frames, so "1111"
    // gives way to the notice that a's output was skipped; shell b and other events stay.
    expect(received.map(shown).slice(3)).toEqual(["skipped a", "b:b1", "between", "a:22222", "a:333", "a:44", "b:b2"]);
    expect(batches).toEqual([1, 2, 7]);

    socket.emit("e", "after");
    pump();
    expect(received.map(shown).slice(10)).toEqual([]);
    drawFrame();
    pump();
    expect(received.map(shown).slice(10)).toEqual(["after"]);
    // That batch had no shell's output: the next goes at once, and a shell's first output is not cut to the
    // batch's worth (a full-screen program's redraw after a quiet while).
    output("a", "5555555555555");
    pump();
    expect(received.map(shown).slice(11)).toEqual(["a:5555555555555"]);
  });

  it("cuts a flooding shell's frame larger than a batch's worth to its newest lines, after the notice, even for a page that keeps up", () => {
    const { socket, received, pump, drawFrame } = connect({ shellUnits: 12 });
    socket.open();
    pump();
    const output = (data: string) => socket.emit("terminal-output", { workspaceId: "w", terminalId: "a", data });
    output("line1\nline2\nline3\nline4\n");
    pump();
    drawFrame();
    pump();
    output("line5\nline6\nline7\nline8\n");
    pump();
    expect(received).toEqual([
      { workspaceId: "w", terminalId: "a", data: "line1\nline2\nline3\nline4\n" },
      { workspaceId: "w", terminalId: "a" },
      { workspaceId: "w", terminalId: "a", data: "line8\n" },
    ]);
  });

  it("keeps no more of a shell's output for a busy page than the page keeps of it", () => {
    const { socket, received, pump } = connect({ shellUnits: 2, keptChars: 10 });
    socket.open();
    pump();
    socket.emit("e", "first");
    for (const data of ["1111", "22222", "333", "44"]) socket.emit("terminal-output", { workspaceId: "w", terminalId: "a", data });
    pump();
    expect(received).toEqual(["first", { workspaceId: "w", terminalId: "a" }, ...["22222", "333", "44"].map((data) => ({ workspaceId: "w", terminalId: "a", data }))]);
  });

  it("reads nothing more once the page closes it, even mid-batch, and then says it ended once", () => {
    const { page, socket, received, closes, pump, worker } = connect();
    page.onmessage = ({ data }) => {
      received.push(JSON.parse(String(data)).payload);
      if (received.length === 2) page.close();
    };
    socket.open();
    for (let index = 0; index < 5; index += 1) socket.emit("e", index);
    pump();
    expect(received).toEqual([0, 1]);
    expect(worker.terminated).toBe(true);
    expect(closes()).toBe(1);
    page.close();
    pump();
    expect(closes()).toBe(1);
  });

  it("tells the backend how many frames it received whenever enough text came since the last time", () => {
    const { socket, pump } = connect();
    socket.open();
    pump();
    // A frame of `units` UTF-16 units ({"event":"e","payload":"xx..."}: 26 of them around the text).
    const frame = (units: number) => socket.emitText(JSON.stringify({ event: "e", payload: "x".repeat(units - 26) }));
    frame(ACK_UNITS - 60);
    frame(30);
    expect(socket.sent).toEqual([]);
    frame(30); // the threshold: three frames so far
    expect(socket.sent).toEqual(["3"]);
    frame(ACK_UNITS * 20); // one frame far larger than the backend's window still brings an acknowledgement
    expect(socket.sent).toEqual(["3", "4"]);
    for (let index = 0; index < 16; index += 1) frame(1024);
    expect(socket.sent).toEqual(["3", "4", "20"]);
    // Frames the page has not read yet count as received: the worker, not the page, is where a flood waits.
    pump();
    expect(socket.sent).toEqual(["3", "4", "20"]);
  });

  it("says when its worker failed before the socket opened, and ends", () => {
    const failedToStart = vi.fn();
    const { worker, closes } = connect({ failedToStart });
    worker.onerror?.();
    expect(failedToStart).toHaveBeenCalledOnce();
    expect(closes()).toBe(1);
    expect(worker.terminated).toBe(true);
  });
});

describe("after the next frame", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // The MessageChannel's task after the frame, which fake timers do not drive.
  const settle = async () => {
    for (let turn = 0; turn < 5; turn++) await new Promise((resolve) => setImmediate(resolve));
  };

  it("runs once the page has drawn a frame, and once only; a page that draws none gets it from a timer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const drawn = vi.fn();
    afterNextFrame(drawn);
    expect(drawn).not.toHaveBeenCalled();
    frames.shift()!(0);
    await settle();
    expect(drawn).toHaveBeenCalledOnce();
    vi.advanceTimersByTime(1000);
    expect(drawn).toHaveBeenCalledOnce();

    // Hidden: no frame comes.
    const hidden = vi.fn();
    afterNextFrame(hidden);
    vi.advanceTimersByTime(99);
    expect(hidden).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(hidden).toHaveBeenCalledOnce();
    frames.shift()!(0);
    await settle();
    expect(hidden).toHaveBeenCalledOnce();
  });
});

describe("a terminal output frame read from its text", () => {
  const frameOf = (payload: TerminalOutput) => JSON.stringify({ event: "terminal-output", payload });
  const shellOf = (workspaceId: string, terminalId: string) => `{"workspaceId":${JSON.stringify(workspaceId)},"terminalId":${JSON.stringify(terminalId)}`;

  it.each([
    { name: "plain text", data: "hello" },
    { name: "line ends and a colour", data: "a\r\n\u001b[31mred\u001b[0m\r\n" },
    { name: "quotes and backslashes", data: '\\"\\\\u0041"\\' },
    { name: "a character outside the basic plane", data: "x😀y\u2028" },
    { name: "empty", data: "" },
  ])("counts the output's characters as the page would: $name", ({ data }) => {
    expect(terminalOutputOf(frameOf({ workspaceId: "w", terminalId: "t", data }))).toEqual({ shell: shellOf("w", "t"), chars: data.length });
  });

  it.each([
    { name: "from the first line that begins among the newest", data: "line1\nline2\nline3\n", units: 8, newest: "line3\n" },
    { name: "no line begins there", data: "abcdefghij", units: 4, newest: "ghij" },
    { name: "a line break that ends the output begins no line", data: "abcdefgh\n", units: 4, newest: "fgh\n" },
    { name: "escaped quotes and backslashes", data: 'a"b\\c"d\\e', units: 3, newest: 'd\\e' },
    { name: "colours", data: "\u001b[31mred\u001b[0m", units: 5, newest: "d\u001b[0m" },
    { name: "never half a character", data: "x😀y", units: 2, newest: "y" },
  ])("cuts a frame to its newest output: $name", ({ data, units, newest }) => {
    const cut = newestOfFrame(frameOf({ workspaceId: "w", terminalId: "t", data }), data.length, units)!;
    expect(JSON.parse(cut.frame).payload).toEqual({ workspaceId: "w", terminalId: "t", data: newest });
    expect(cut.chars).toBe(newest.length);
  });

  it("never cuts between the escaped halves of a character, and leaves a frame of another form alone", () => {
    const escaped = '{"event":"terminal-output","payload":{"workspaceId":"w","terminalId":"t","data":"x\\ud83d\\ude00y"}}';
    expect(JSON.parse(newestOfFrame(escaped, 4, 2)!.frame).payload.data).toBe("y");
    expect(newestOfFrame(JSON.stringify({ event: "terminal-output", payload: { terminalId: "t", data: "xyz", workspaceId: "w" } }), 3, 1)).toBeNull();
  });

  it("names the shell by its ids even when an id holds the output member's text, and falls back to parsing another form", () => {
    const tricky = frameOf({ workspaceId: "w", terminalId: 'a","data":"', data: "xyz" });
    expect(terminalOutputOf(tricky)).toEqual({ shell: shellOf("w", 'a","data":"'), chars: 3 });
    const reordered = JSON.stringify({ event: "terminal-output", payload: { terminalId: "t", data: "xyz", workspaceId: "w" } });
    expect(terminalOutputOf(reordered)).toEqual({ shell: shellOf("w", "t"), chars: 3 });
    expect(terminalOutputOf(JSON.stringify({ event: "terminal-output-skipped", payload: { workspaceId: "w", terminalId: "t" } }))).toBeNull();
    expect(terminalOutputOf(JSON.stringify({ event: "status", payload: 1 }))).toBeNull();
    expect(terminalOutputOf('{"event":"terminal-output","payload":')).toBeNull();
  });
});
