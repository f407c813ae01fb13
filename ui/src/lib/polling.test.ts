import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keepIfEqual, sameData, serialRunner, usePoll } from "./polling";

describe("serialRunner", () => {
  it("never runs twice at once: calls during a run share one more run after it", async () => {
    let running = 0;
    let most = 0;
    let runs = 0;
    const releases: Array<() => void> = [];
    const run = serialRunner(async () => {
      runs += 1;
      running += 1;
      most = Math.max(most, running);
      await new Promise<void>((done) => releases.push(done));
      running -= 1;
    });
    const first = run();
    const second = run();
    const third = run();
    expect(second).toBe(third);
    expect(runs).toBe(1);
    releases.shift()!();
    await first;
    await Promise.resolve();
    expect(runs).toBe(2);
    releases.shift()!();
    await second;
    expect(most).toBe(1);
    expect(runs).toBe(2);
  });

  it("a failed run does not stop the next", async () => {
    let calls = 0;
    const run = serialRunner(async () => {
      calls += 1;
      if (calls === 1) throw new Error("boom");
    });
    await run();
    await run();
    expect(calls).toBe(2);
  });
});

describe("keepIfEqual", () => {
  it("answers the earlier value when nothing changed, so nothing re-renders", () => {
    const before = { files: ["a", "b"] };
    expect(keepIfEqual(before, { files: ["a", "b"] })).toBe(before);
    const changed = { files: ["a"] };
    expect(keepIfEqual(before, changed)).toBe(changed);
    expect(keepIfEqual(undefined, changed)).toBe(changed);
  });
});

describe("sameData", () => {
  const diff = (text: string) => [{ path: "a.ts", diff: text }];
  it.each([
    ["equal diff lists", diff("@@ -1 +1 @@\n-a\n+b"), diff("@@ -1 +1 @@\n-a\n+b"), true],
    ["one character of a patch differs", diff("@@ -1 +1 @@\n-a\n+b"), diff("@@ -1 +1 @@\n-a\n+c"), false],
    ["a longer list", diff("x"), [...diff("x"), { path: "b.ts", diff: "" }], false],
    ["a key missing against one that is undefined", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["an array against an object with the same indices", [1], { 0: 1 }, false],
    ["null against an empty object", null, {}, false],
    ["1 against \"1\"", 1, "1", false],
    ["the same keys in another order", { a: 1, b: [2] }, { b: [2], a: 1 }, true],
  ])("%s", (_name, a, b, equal) => {
    expect(sameData(a, b)).toBe(equal);
    expect(sameData(b, a)).toBe(equal);
  });
});

describe("usePoll, the page's one polling loop", () => {
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const setHidden = (value: boolean) => {
    hidden = value;
    document.dispatchEvent(new Event("visibilitychange"));
  };
  // A task whose runs the test ends one by one.
  function slowTask() {
    const ends: Array<() => void> = [];
    let running = 0;
    let most = 0;
    const task = vi.fn(async (isLatest: () => boolean) => {
      running += 1;
      most = Math.max(most, running);
      await new Promise<void>((done) => ends.push(done));
      running -= 1;
      answers.push(isLatest());
    });
    const answers: boolean[] = [];
    const end = async () => {
      ends.shift()!();
      await vi.advanceTimersByTimeAsync(0);
    };
    return { task, end, answers, most: () => most };
  }

  it("runs at once, then the interval after each run ends, never two at a time; an ask during a run runs once more after it", async () => {
    const { task, end, most } = slowTask();
    const { result } = renderHook(() => usePoll(task, { intervalMs: 1000 }));
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(task).toHaveBeenCalledTimes(1);
    result.current();
    result.current();
    await end();
    expect(task).toHaveBeenCalledTimes(2);
    await end();
    await vi.advanceTimersByTimeAsync(999);
    expect(task).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(task).toHaveBeenCalledTimes(3);
    expect(most()).toBe(1);
  });

  it("drops the answer of a cycle that was started over, runs the next cycle after it, and runs nothing while inactive", async () => {
    const { task, end, answers } = slowTask();
    const { rerender, unmount } = renderHook(({ key, active }) => usePoll(task, { intervalMs: 1000, active, restartKey: key }), {
      initialProps: { key: "w1", active: true },
    });
    rerender({ key: "w2", active: true });
    // The first cycle's run ends before the next cycle's starts.
    expect(task).toHaveBeenCalledTimes(1);
    await end();
    expect(task).toHaveBeenCalledTimes(2);
    await end();
    expect(answers).toEqual([false, true]);
    rerender({ key: "w2", active: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).toHaveBeenCalledTimes(2);
    unmount();
  });

  it("skips the ticks while the page is hidden and runs the missed one as soon as it shows again", async () => {
    const task = vi.fn(async () => undefined);
    renderHook(() => usePoll(task, { intervalMs: 1000 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(1);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(task).toHaveBeenCalledTimes(1);
    setHidden(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(task).toHaveBeenCalledTimes(3);
  });

  it("without an interval runs at the start and when asked only; a failed run does not stop the loop", async () => {
    const task = vi.fn(async () => {
      if (task.mock.calls.length === 1) throw new Error("offline");
    });
    const { result } = renderHook(() => usePoll(task, { intervalMs: null }));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(task).toHaveBeenCalledTimes(1);
    result.current();
    await vi.advanceTimersByTimeAsync(0);
    expect(task).toHaveBeenCalledTimes(2);
  });
});
