import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BUFFER_LIMIT, clearsScreen, newTerminalId, OutputBuffer, sessionKey, ShellOutputs, SKIPPED_QUIET_MS, SkippedShells } from "./terminalModel";

describe("terminal output buffers", () => {
  it("recognises the clear-screen sequences", () => {
    for (const [data, clears] of [
      ["\x1b[2J", true],
      ["\x1b[3J", true],
      ["\x1b[H", true],
      ["\x1b[1;1H", true],
      ["before\x1bcafter", true],
      ["\x1b[31mred\x1b[0m", false],
      ["[2J without escape", false],
      ["\x1b[K", false],
    ] as const) {
      expect(clearsScreen(data), JSON.stringify(data)).toBe(clears);
    }
  });

  it("keeps only the output since the last clear", () => {
    const buffer = new OutputBuffer();
    buffer.add("old line\r\n");
    buffer.add("\x1b[H\x1b[2Jfresh");
    buffer.add(" and more");
    expect(buffer.text()).toBe("\x1b[H\x1b[2Jfresh and more");
  });

  it("keeps the newest 200000 characters of a long stream", () => {
    const buffer = new OutputBuffer();
    let written = "";
    for (let index = 0; index < 5000; index++) {
      const chunk = `${index} ${"y\n".repeat(40)}`;
      buffer.add(chunk);
      written += chunk;
    }
    const text = buffer.text();
    expect(text.length).toBe(BUFFER_LIMIT);
    expect(text).toBe(written.slice(-BUFFER_LIMIT));
    buffer.add("tail");
    expect(buffer.text()).toBe((written + "tail").slice(-BUFFER_LIMIT));
  });

  it("names sessions as the backend does and makes fresh ids", () => {
    expect(sessionKey("w1", "t1")).toBe("w1:t1");
    expect(newTerminalId()).not.toBe(newTerminalId());
  });
});

describe("reading a shell's output back after the event socket reopens", () => {
  // The page had "a", then lost "b" with the closed socket; "c" and "d" arrive while the read is on its way.
  it.each([
    { name: "output that the answer already holds is not added twice", kept: "abc", expected: "abcd" },
    { name: "output sent after the answer was made follows it", kept: "ab", expected: "abcd" },
    { name: "the answer holds everything held", kept: "abcd", expected: "abcd" },
    { name: "a failed read keeps what the page had and adds what was held", kept: null, expected: "acd" },
  ])("$name", ({ kept, expected }) => {
    const outputs = new ShellOutputs();
    expect(outputs.add("w:t", "a")).toBe(true);
    const token = outputs.beginReread("w:t");
    expect(outputs.add("w:t", "c")).toBe(false);
    expect(outputs.add("w:t", "d")).toBe(false);
    expect(outputs.add("w:u", "other")).toBe(true); // other shells are not held
    expect(outputs.text("w:t")).toBe("a");
    expect(outputs.endReread("w:t", token, kept)).toBe(true);
    expect(outputs.text("w:t")).toBe(expected);
    expect(outputs.add("w:t", "e")).toBe(true);
    expect(outputs.text("w:t")).toBe(expected + "e");
    expect(outputs.text("w:u")).toBe("other");
  });

  it("keeps the window and a clear screen from the answer; a later reread supersedes an earlier one", () => {
    const outputs = new ShellOutputs();
    outputs.add("k", "stale");
    const first = outputs.beginReread("k");
    outputs.add("k", "x");
    const second = outputs.beginReread("k");
    outputs.add("k", "y");
    expect(outputs.endReread("k", first, "ignored")).toBe(false);
    expect(outputs.text("k")).toBe("stale");
    expect(outputs.endReread("k", second, "old\x1b[2Jscreen" + "z".repeat(BUFFER_LIMIT) + "x")).toBe(true);
    expect(outputs.text("k")).toBe(("z".repeat(BUFFER_LIMIT) + "xy").slice(-BUFFER_LIMIT));

    const gone = outputs.beginReread("k");
    outputs.forget("k");
    expect(outputs.endReread("k", gone, "late")).toBe(false);
    expect(outputs.text("k")).toBe("");
  });
});

describe("shells whose output the backend skipped", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Each step at a time in ms: a skip notice or output of shell "a" or "b", or forgetting "a"; then the times at
  // which each shell's kept output was read back.
  type Step = [ms: number, what: "skip a" | "skip b" | "output a" | "forget a"];
  it.each<{ name: string; steps: Step[]; rereads: string[] }>([
    { name: "once the shell is quiet", steps: [[0, "skip a"]], rereads: [`a@${SKIPPED_QUIET_MS}`] },
    { name: "not while its output goes on", steps: [[0, "skip a"], [150, "output a"], [300, "output a"]], rereads: [`a@${300 + SKIPPED_QUIET_MS}`] },
    { name: "once for many skips", steps: [[0, "skip a"], [50, "skip a"], [100, "skip a"]], rereads: [`a@${100 + SKIPPED_QUIET_MS}`] },
    { name: "output without a skip reads nothing", steps: [[0, "output a"]], rereads: [] },
    { name: "each shell on its own", steps: [[0, "skip a"], [100, "skip b"], [150, "output a"]], rereads: [`b@${100 + SKIPPED_QUIET_MS}`, `a@${150 + SKIPPED_QUIET_MS}`] },
    { name: "not for a closed shell", steps: [[0, "skip a"], [50, "forget a"]], rereads: [] },
  ])("reads a shell's kept output back $name", ({ steps, rereads }) => {
    const start = performance.now();
    const shells = new SkippedShells();
    const done: string[] = [];
    for (const [ms, what] of steps) {
      vi.advanceTimersByTime(ms - (performance.now() - start));
      const [kind, key] = what.split(" ");
      if (kind === "skip") shells.skipped(key, () => done.push(`${key}@${Math.round(performance.now() - start)}`));
      else if (kind === "output") shells.output(key);
      else shells.forget(key);
    }
    vi.advanceTimersByTime(5_000);
    expect(done).toEqual(rereads);
  });
});
