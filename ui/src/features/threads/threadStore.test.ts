import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createThreadStore } from "./threadStore";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the thread store", () => {
  it("handlers read each change at once; views get a burst of changes as one publication per frame", () => {
    const store = createThreadStore();
    const rendered = vi.fn();
    const observed = vi.fn();
    store.subscribe(rendered);
    store.observe(observed);
    for (const threadId of ["t1", "t2", "t3"]) store.dispatch({ type: "ensureThread", workspaceId: "w", threadId });
    expect(store.latest().threadsByWorkspace.w).toHaveLength(3);
    expect(observed).toHaveBeenCalledTimes(3);
    expect(store.published().threadsByWorkspace.w).toBeUndefined();
    vi.advanceTimersToNextFrame();
    expect(rendered).toHaveBeenCalledOnce();
    expect(store.published()).toBe(store.latest());
    // The fallback timer of the same burst publishes nothing more.
    vi.advanceTimersByTime(200);
    expect(rendered).toHaveBeenCalledOnce();
  });

  it("publishes by the timer when no frame comes (a hidden page), and not at all for an action that changes nothing", () => {
    const store = createThreadStore();
    const rendered = vi.fn();
    store.subscribe(rendered);
    store.dispatch({ type: "setThreadListLoading", workspaceId: "w", isLoading: true });
    vi.advanceTimersByTime(100);
    expect(rendered).toHaveBeenCalledOnce();
    store.dispatch({ type: "markUnread", threadId: "t1", hasUnread: false });
    vi.advanceTimersByTime(200);
    expect(rendered).toHaveBeenCalledOnce();
  });
});
