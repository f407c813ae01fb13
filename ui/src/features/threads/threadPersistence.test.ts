// What a thread save sends: the whole thread first, then only what changed since the last save that
// succeeded; a refused or failed save makes the next write send the whole thread again.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ItemEnvelope } from "../../bridge/types";
import { changedEnvelopes, toEnvelopes } from "./history";
import { ItemList } from "./itemList";
import type { ThreadItem } from "./threadItems";
import { SAVE_DELAY_MS, createThreadPersistence } from "./threadPersistence";
import type { ThreadRuntime } from "./threadRuntime";

const bridge = vi.hoisted(() => ({
  create: vi.fn<(args: unknown, options?: { keepalive?: boolean }) => Promise<null>>(),
  replace: vi.fn<(sessionId: string, items: ItemEnvelope[], options?: { keepalive?: boolean }) => Promise<null>>(),
  update: vi.fn<(sessionId: string, changes: { items: ItemEnvelope[]; count: number; storedCount: number }) => Promise<null>>(),
  stats: vi.fn<(sessionId: string) => Promise<{ inTokens: string; outTokens: string; cacheReadTokens: string; duration: string } | null>>(),
  updateStats: vi.fn<(sessionId: string, stats: unknown) => Promise<null>>(),
}));
vi.mock("../../bridge/commands", () => ({
  getGitStatus: () => Promise.resolve({ branchName: "main" }),
  dbBranchEnsure: () => Promise.resolve("b1"),
  dbSessionCreate: bridge.create,
  dbSessionMessagesReplace: bridge.replace,
  dbSessionMessagesUpdate: bridge.update,
  dbSessionGetStats: bridge.stats,
  dbSessionUpdateStats: bridge.updateStats,
}));

const message = (id: string, text: string): ThreadItem => ({ id, kind: "message", role: "user", text });

// A persistence over a one-thread store whose items the test sets.
function persistenceWith() {
  let items: ThreadItem[] = [];
  const workspace = { id: "w1", name: "alpha", path: "/w", connected: true, settings: {} };
  const dispatched: unknown[] = [];
  const runtime = {
    dispatch: (action: unknown) => void dispatched.push(action),
    latest: () => ({ itemsByThread: { t1: ItemList.from(items) }, threadsByWorkspace: {} }),
    memory: { customNames: {}, loaded: new Set(), statsLoaded: new Set() },
    workspaceOfThread: () => workspace,
    options: () => ({ model: null, activeWorkspace: workspace }),
  } as unknown as ThreadRuntime;
  const persistence = createThreadPersistence(runtime);
  // Sets the thread's items and saves at once, waiting for the save to end.
  async function saveWith(next: ThreadItem[]) {
    items = next;
    const writes = bridge.replace.mock.calls.length + bridge.update.mock.calls.length;
    persistence.scheduleSave("t1");
    persistence.flushSaves(false);
    await vi.waitFor(() => expect(bridge.replace.mock.calls.length + bridge.update.mock.calls.length).toBeGreaterThan(writes));
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return { saveWith, persistence, dispatched, setItems: (next: ThreadItem[]) => (items = next) };
}

const sentIds = (items: ItemEnvelope[]) => items.map((envelope) => [envelope.sortIndex, envelope.itemId]);

beforeEach(() => {
  bridge.create.mockReset().mockResolvedValue(null);
  bridge.replace.mockReset().mockResolvedValue(null);
  bridge.update.mockReset().mockResolvedValue(null);
});

describe("thread saves", () => {
  it("send the whole thread first, then only new, changed and removed items", async () => {
    const { saveWith } = persistenceWith();
    const a = message("a", "one");
    const b = message("b", "two");
    await saveWith([a, b]);
    expect(bridge.replace.mock.calls.map(([, items]) => sentIds(items))).toEqual([[[0, "a"], [1, "b"]]]);

    const c = message("c", "three");
    await saveWith([a, b, c]);
    expect(bridge.update.mock.lastCall?.[1]).toMatchObject({ count: 3, storedCount: 2 });
    expect(sentIds(bridge.update.mock.lastCall![1].items)).toEqual([[2, "c"]]);

    const edited = { ...b, text: "two, edited" };
    await saveWith([a, edited, c]);
    expect(bridge.update.mock.lastCall?.[1]).toMatchObject({ count: 3, storedCount: 3 });
    expect(bridge.update.mock.lastCall![1].items.map((envelope) => envelope.payloadJson)).toEqual([edited]);

    // An item that goes away from the middle moves the ones after it: they are sent at their new places.
    await saveWith([a, c]);
    expect(bridge.update.mock.lastCall?.[1]).toMatchObject({ count: 2, storedCount: 3 });
    expect(sentIds(bridge.update.mock.lastCall![1].items)).toEqual([[1, "c"]]);
    expect(bridge.replace).toHaveBeenCalledTimes(1);
  });

  it("follow refused changes with the whole thread at once, and send the whole thread after a failed save", async () => {
    const { saveWith } = persistenceWith();
    const a = message("a", "one");
    await saveWith([a]);
    bridge.update.mockRejectedValueOnce("The stored thread is not the one these changes were made against");
    const b = message("b", "two");
    await saveWith([a, b]);
    await vi.waitFor(() => expect(bridge.replace).toHaveBeenCalledTimes(2));
    expect(sentIds(bridge.replace.mock.lastCall![1])).toEqual([[0, "a"], [1, "b"]]);

    // A failed whole save leaves nothing known stored: the next save is whole again, then changes follow.
    bridge.update.mockRejectedValueOnce("disk full");
    bridge.replace.mockRejectedValueOnce("disk full");
    const c = message("c", "three");
    await saveWith([a, b, c]);
    await vi.waitFor(() => expect(bridge.replace).toHaveBeenCalledTimes(3));
    const d = message("d", "four");
    await saveWith([a, b, c, d]);
    expect(bridge.replace).toHaveBeenCalledTimes(4);
    expect(sentIds(bridge.replace.mock.lastCall![1])).toEqual([[0, "a"], [1, "b"], [2, "c"], [3, "d"]]);
    expect(bridge.update).toHaveBeenCalledTimes(2);
    await saveWith([a, b, c, d, message("e", "five")]);
    expect(sentIds(bridge.update.mock.lastCall![1].items)).toEqual([[4, "e"]]);
  });
});

describe("save timing", () => {
  it("saves once, SAVE_DELAY_MS after the last of a run of changes", async () => {
    vi.useFakeTimers();
    try {
      const { persistence, setItems } = persistenceWith();
      setItems([message("a", "one")]);
      // A change every 100 ms for two delays' worth: nothing is written while they keep coming.
      for (let step = 0; step < 16; step += 1) {
        persistence.scheduleSave("t1");
        await vi.advanceTimersByTimeAsync(100);
      }
      expect(bridge.replace).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 101);
      expect(bridge.replace).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(bridge.replace).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
      expect(bridge.replace).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("saves on page close", () => {
  it("send again, as requests that outlive the page, the threads whose save had not written yet", async () => {
    const { persistence, setItems } = persistenceWith();
    const items = [message("a", "one"), message("b", "two")];
    setItems(items);
    // The save starts, and its session request is still on its way when the page closes.
    bridge.create.mockReturnValueOnce(new Promise(() => undefined));
    persistence.scheduleSave("t1");
    persistence.flushSaves(false);
    await vi.waitFor(() => expect(bridge.create).toHaveBeenCalledTimes(1));
    expect(bridge.replace).not.toHaveBeenCalled();

    persistence.flushSaves(true);
    await vi.waitFor(() => expect(bridge.replace).toHaveBeenCalledTimes(1));
    expect(sentIds(bridge.replace.mock.lastCall![1])).toEqual([[0, "a"], [1, "b"]]);
    expect(bridge.replace.mock.lastCall![2]).toEqual({ keepalive: true });
    expect(bridge.create.mock.lastCall![1]).toEqual({ keepalive: true });
  });
});

describe("changedEnvelopes", () => {
  it("is null when every item is the one stored, else names only the changed and added items", () => {
    const items = [message("a", "one"), message("b", "two")];
    expect(changedEnvelopes(items, items)).toBeNull();
    expect(changedEnvelopes(items.slice(0, 1), items)).toEqual({ items: [], count: 1, storedCount: 2 });
    const edited = [items[0], message("b", "two, edited"), message("c", "three")];
    expect(changedEnvelopes(edited, items)).toEqual({ items: toEnvelopes(edited).slice(1), count: 3, storedCount: 2 });
  });
});

describe("session statistics", () => {
  const stored = (duration: string) => ({ inTokens: "10", outTokens: "5", cacheReadTokens: "0", duration });

  it("reads them once for two asks at once, and anew after an update even while a read is on its way", async () => {
    const { persistence, dispatched } = persistenceWith();
    let answer: (value: ReturnType<typeof stored>) => void = () => undefined;
    bridge.stats.mockReset().mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    bridge.updateStats.mockReset().mockResolvedValue(null);
    const first = persistence.loadSessionStats("w1", "t1");
    const second = persistence.loadSessionStats("w1", "t1");
    expect(bridge.stats).toHaveBeenCalledOnce();

    // An update while that read waits reads again once it is written: the waiting read may predate it.
    bridge.stats.mockResolvedValueOnce(stored("9"));
    const added = persistence.addSessionStats("w1", "t1", { duration: 4 } as never);
    answer(stored("5"));
    await Promise.all([first, second, added]);
    expect(bridge.updateStats).toHaveBeenCalledOnce();
    expect(bridge.stats).toHaveBeenCalledTimes(2);
    expect(dispatched.map((action) => (action as { duration: string }).duration)).toEqual(["5", "9"]);

    // Once done, the next ask reads again.
    bridge.stats.mockResolvedValueOnce(stored("9"));
    await persistence.loadSessionStats("w1", "t1");
    expect(bridge.stats).toHaveBeenCalledTimes(3);
  });
});
