import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { quietTimer } from "./quietTimer";

describe("quietTimer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs once, the delay after the last of many pokes, with one timer waiting at a time", () => {
    const run = vi.fn();
    const timer = quietTimer(300, run);
    for (let step = 0; step < 10; step += 1) {
      timer.poke();
      vi.advanceTimersByTime(100);
    }
    expect(run).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(199);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
    timer.poke();
    vi.advanceTimersByTime(300);
    expect(run).toHaveBeenCalledTimes(2);
  });

  it("cancel drops the waiting call and says whether one waited", () => {
    const run = vi.fn();
    const timer = quietTimer(300, run);
    expect(timer.cancel()).toBe(false);
    timer.poke();
    expect(timer.cancel()).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(run).not.toHaveBeenCalled();
  });
});
