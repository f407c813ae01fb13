import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The module keeps its texts for the page's life: each test loads a fresh copy over a fresh stand-in of the
// program's commands.
const program = vi.hoisted(() => ({
  kept: {} as Record<string, string>,
  carriedOver: true,
  saves: [] as Array<{ changes: Record<string, string | null>; carriedOver: boolean | null; writer: string }>,
  changed: null as ((change: { changes: Record<string, string | null>; from: string }) => void) | null,
  failNextSave: false,
}));

vi.mock("../bridge/shell", () => ({
  isInsideShell: () => true,
  loadPageStorage: async () => ({ values: { ...program.kept }, carriedOver: program.carriedOver, carryOverFrom: null }),
  savePageStorage: async (changes: Record<string, string | null>, carriedOver: boolean | null, writer: string) => {
    if (program.failNextSave) {
      program.failNextSave = false;
      throw "disk full";
    }
    program.saves.push({ changes, carriedOver, writer });
    return null;
  },
}));
vi.mock("../bridge/events", () => ({
  subscribePageStorageChanged: (callback: typeof program.changed) => {
    program.changed = callback;
    return () => undefined;
  },
  subscribeAppStopping: () => () => undefined,
}));

async function freshStorage() {
  vi.resetModules();
  const storage = await import("./storage");
  await storage.loadPageStorage();
  return storage;
}

beforeEach(() => {
  program.kept = { "korvanth.pinnedThreads": '{"w:t":1}' };
  program.carriedOver = true;
  program.saves = [];
  program.changed = null;
  program.failNextSave = false;
  localStorage.clear();
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.spyOn(console, "error").mockRestore();
});

describe("the page's kept texts", () => {
  it("are read before anything asks, and writes gather into one save, in order, without the unchanged ones", async () => {
    const storage = await freshStorage();
    expect(storage.readStorage("korvanth.pinnedThreads")).toBe('{"w:t":1}');
    storage.writeStorage("a", "1");
    storage.writeStorage("a", "2");
    storage.writeStorage("korvanth.pinnedThreads", null);
    storage.writeStorage("b", "x");
    storage.writeStorage("b", "x");
    expect(program.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(program.saves).toHaveLength(1);
    expect(program.saves[0].changes).toEqual({ a: "2", "korvanth.pinnedThreads": null, b: "x" });
    expect(storage.readStorage("a")).toBe("2");
    expect(storage.readStorage("korvanth.pinnedThreads")).toBeNull();
  });

  it("take another page's changes, tell the listeners, and keep this page's own newer write", async () => {
    const storage = await freshStorage();
    const heard: string[] = [];
    storage.onStorageChanged((key) => heard.push(key));
    storage.writeStorage("mine", "new");
    program.changed!({ changes: { mine: "theirs", other: "o", "korvanth.pinnedThreads": null }, from: "another page" });
    expect(storage.readStorage("mine")).toBe("new");
    expect(storage.readStorage("other")).toBe("o");
    expect(storage.readStorage("korvanth.pinnedThreads")).toBeNull();
    expect(heard).toEqual(["other", "korvanth.pinnedThreads"]);
    // Its own writes coming back are not news.
    await vi.advanceTimersByTimeAsync(300);
    program.changed!({ changes: { mine: "stale" }, from: program.saves[0].writer });
    expect(storage.readStorage("mine")).toBe("new");
  });

  it("are taken over once from what this address kept in the browser, without replacing what the program keeps", async () => {
    program.carriedOver = false;
    localStorage.setItem("korvanth.pinnedThreads", '{"old":1}');
    localStorage.setItem("korvanth.activeWorkspace", "w1");
    const storage = await freshStorage();
    expect(storage.readStorage("korvanth.pinnedThreads")).toBe('{"w:t":1}');
    expect(storage.readStorage("korvanth.activeWorkspace")).toBe("w1");
    expect(program.saves).toEqual([
      { changes: { "korvanth.activeWorkspace": "w1" }, carriedOver: true, writer: expect.any(String) },
    ]);
    expect(localStorage.length).toBe(0);
  });

  it("say a failed save and send its writes again with the next one", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const storage = await freshStorage();
    program.failNextSave = true;
    storage.writeStorage("a", "1");
    await vi.advanceTimersByTimeAsync(300);
    expect(errors).toHaveBeenCalledWith("[storage] the page's choices were not kept:", "disk full");
    storage.writeStorage("b", "2");
    await vi.advanceTimersByTimeAsync(300);
    expect(program.saves.map((save) => save.changes)).toEqual([{ b: "2", a: "1" }]);
  });
});
