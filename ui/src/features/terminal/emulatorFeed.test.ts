import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SCROLLBACK_LINES } from "./emulator";
import { createEmulatorFeed, frameChars, frameLines, newestOutput, outputSlices, type FedTerminal } from "./emulatorFeed";

describe("newestOutput", () => {
  it.each([
    { chunks: [], limit: 10, text: "", dropped: false },
    { chunks: ["ab", "cd"], limit: 4, text: "abcd", dropped: false },
    // Over the limit: the last 8 characters, from the first line that begins among them.
    { chunks: ["line1\nline2\n", "line3\n"], limit: 8, text: "line3\n", dropped: true },
    { chunks: ["aaaa\nbb", "cc\ndd"], limit: 6, text: "dd", dropped: true },
    // No line begins in the tail: the tail as it is.
    { chunks: ["xxxxxxxxxxxx"], limit: 5, text: "xxxxx", dropped: true },
    // A line break that ends the tail starts no line in it.
    { chunks: ["abcdefgh\n"], limit: 4, text: "fgh\n", dropped: true },
    // At most `lines` line breaks: the newest lines (a partial last line is kept with them).
    { chunks: ["a\nb\n", "c\nd"], limit: 100, lines: 2, text: "b\nc\nd", dropped: true },
    { chunks: ["a\nb\nc\n"], limit: 100, lines: 2, text: "b\nc\n", dropped: true },
    { chunks: ["a\nb\n"], limit: 100, lines: 2, text: "a\nb\n", dropped: false },
    { chunks: ["\na\n"], limit: 100, lines: 5, text: "\na\n", dropped: false },
    { chunks: ["\na\n"], limit: 100, lines: 1, text: "a\n", dropped: true },
    { chunks: ["line1\nline2\n", "line3\nline4\n"], limit: 15, lines: 1, text: "line4\n", dropped: true },
  ])("$chunks within $limit characters and $lines lines: $text", ({ chunks, limit, lines, text, dropped }) => {
    expect(newestOutput(chunks, limit, lines)).toEqual({ text, dropped });
  });
});

describe("outputSlices", () => {
  it.each([
    { text: "", chars: 4, lines: 2, slices: [] },
    { text: "abcdefghij", chars: 4, lines: 2, slices: ["abcd", "efgh", "ij"] },
    // The line limit ends a slice right after its last line break.
    { text: "a\nb\nc\nd", chars: 100, lines: 2, slices: ["a\nb\n", "c\nd"] },
    { text: "a\nb\nc\n", chars: 100, lines: 1, slices: ["a\n", "b\n", "c\n"] },
    // Whichever limit comes first.
    { text: "ab\ncdefgh\ni\nj", chars: 5, lines: 2, slices: ["ab\ncd", "efgh\n", "i\nj"] },
  ])("$text by $chars characters and $lines lines", ({ text, chars, lines, slices }) => {
    expect(outputSlices(text, chars, lines)).toEqual(slices);
  });
});

// An emulator that records its writes and parses them when told to.
function fakeTerminal() {
  const writes: string[] = [];
  const callbacks: (() => void)[] = [];
  let resets = 0;
  let resetAt = -1;
  const term: FedTerminal = {
    rows: 2,
    cols: 10,
    write: ((data: string, callback?: () => void) => {
      writes.push(data);
      if (callback) callbacks.push(callback);
    }) as FedTerminal["write"],
    reset: () => {
      resets++;
      resetAt = writes.length;
    },
    scrollToTop: () => undefined,
  };
  const parse = () => {
    while (callbacks.length) callbacks.shift()!();
  };
  // What was written since the last reset.
  const sinceReset = () => writes.slice(resetAt);
  return { term, writes, parse, resets: () => resets, sinceReset };
}

// A feed over a fake terminal whose output is also kept, as the backend keeps it for a redraw.
function keptFeed() {
  const terminal = fakeTerminal();
  const kept: string[] = [];
  const feed = createEmulatorFeed(terminal.term, () => kept.join(""));
  const write = (data: string) => {
    kept.push(data);
    feed.write(data);
  };
  return { ...terminal, kept, write };
}

describe("the emulator feed", () => {
  let frames: FrameRequestCallback[] = [];
  const nextFrame = () => {
    const due = frames;
    frames = [];
    for (const callback of due) callback(0);
  };
  beforeEach(() => {
    frames = [];
    vi.useFakeTimers();
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const budget = frameChars(2, 10);
  const lines = (from: number, count: number) => Array.from({ length: count }, (_, i) => `line ${String(from + i).padStart(6, "0")}\n`).join("");

  it("hands output at once up to twice a frame and short outputs always, and what else follows within a frame in the next, whole when it fits", () => {
    const { term, writes, parse } = fakeTerminal();
    const feed = createEmulatorFeed(term, () => "kept");
    const long = "x".repeat(2_000);
    feed.write("a");
    expect(writes).toEqual(["a"]);
    parse();
    feed.write(long);
    expect(writes).toEqual(["a", long]);
    parse();
    // This frame had its share: longer output waits for the next, and so does a short one behind it.
    feed.write(long);
    feed.write("b\n");
    expect(writes).toHaveLength(2);
    nextFrame();
    expect(writes).toEqual(["a", long, long + "b\n"]);
    // A short output (a key's echo) goes as soon as the emulator is idle, though the frame had its share.
    parse();
    feed.write(long);
    feed.write("key");
    feed.write("!");
    expect(writes).toHaveLength(4);
    parse();
    expect(writes.at(-1)).toBe("key!");
    parse();
    feed.write("?");
    expect(writes.at(-1)).toBe("?");
  });

  it("a flood hands the emulator at most a frame's worth, the newest lines, and keys echo in the next frame", () => {
    const { writes, parse, resets, kept, write, sinceReset } = keptFeed();
    // Ten times a frame's worth arrives before the frame.
    const flood = lines(0, Math.ceil((budget * 10) / 12));
    write(flood);
    nextFrame();
    expect(writes).toHaveLength(1);
    expect(writes[0].length).toBeLessThanOrEqual(budget);
    expect(writes[0].split("\n").length - 1).toBe(frameLines(2));
    expect(flood.endsWith(writes[0])).toBe(true);
    expect(writes[0].startsWith("line ")).toBe(true);

    // While the emulator parses, more floods in and a key's echo with it: nothing is handed over until it is
    // done, then only the newest frame's worth, which holds the echo.
    write(lines(100_000, 5000));
    nextFrame();
    write("KEY\n" + lines(200_000, 2));
    nextFrame();
    expect(writes).toHaveLength(1);
    parse();
    nextFrame();
    expect(writes).toHaveLength(2);
    expect(writes[1].length).toBeLessThanOrEqual(budget);
    expect(writes[1]).toContain("KEY\n");
    parse();

    // Once the stream is quiet, the screen and its scrollback are drawn anew from the kept output: only the lines
    // the emulator keeps, in slices short enough that keys are handled between them.
    expect(resets()).toBe(0);
    vi.advanceTimersByTime(250);
    nextFrame();
    expect(resets()).toBe(1);
    const keptLines = kept.join("").split("\n").length - 1;
    expect(keptLines).toBeGreaterThan(2 + SCROLLBACK_LINES);
    expect(sinceReset().join("")).toBe(lines(100_001, SCROLLBACK_LINES - 1) + "KEY\n" + lines(200_000, 2));
    expect(sinceReset().every((slice) => slice.length <= 4096 && slice.split("\n").length - 1 <= 64)).toBe(true);
  });

  it("a redraw that falls due while a frame is awaited is drawn in that frame, and later output shows after it", () => {
    const { writes, parse, resets, kept, write, sinceReset } = keptFeed();
    write(lines(0, 1000));
    nextFrame();
    write(lines(1000, 1000));
    nextFrame(); // the emulator still parses: the newest output waits
    parse(); // done: the waiting output is due in the next frame
    expect(frames).toHaveLength(1);
    vi.advanceTimersByTime(250); // the stream has been quiet meanwhile: a redraw is wanted before that frame
    nextFrame();
    expect(resets()).toBe(1);
    expect(sinceReset().join("")).toBe(kept.join(""));
    parse();
    write("^C\n$ ");
    nextFrame();
    expect(writes.at(-1)).toBe("^C\n$ ");
  });

  it("output that fits every frame is never dropped nor redrawn", () => {
    const { term, writes, parse, resets } = fakeTerminal();
    const feed = createEmulatorFeed(term, () => "kept");
    let all = "";
    for (let n = 0; n < 20; n++) {
      const data = lines(n * 10, frameLines(term.rows));
      all += data;
      feed.write(data);
      nextFrame();
      parse();
    }
    vi.advanceTimersByTime(1000);
    expect(writes.join("")).toBe(all);
    expect(resets()).toBe(0);
  });
});
