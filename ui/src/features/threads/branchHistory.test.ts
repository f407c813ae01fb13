import { afterEach, describe, expect, it, vi } from "vitest";

const dbBranchHistory = vi.fn(async (workspaceId: string) => ({ workspaceId, read: dbBranchHistory.mock.calls.length }));
vi.mock("../../bridge/commands", () => ({ dbBranchHistory: (workspaceId: string) => dbBranchHistory(workspaceId) }));
const { KEPT_HISTORY_MS, readBranchHistory } = await import("./branchHistory");

afterEach(() => {
  vi.useRealTimers();
  dbBranchHistory.mockClear();
});

describe("reading a workspace's stored history", () => {
  it("a kept answer serves the next read of its workspace once, while it is fresh", async () => {
    vi.useFakeTimers();
    const kept = await readBranchHistory("w1", true);
    await expect(readBranchHistory("w1")).resolves.toBe(kept);
    await expect(readBranchHistory("w1")).resolves.not.toBe(kept);
    expect(dbBranchHistory).toHaveBeenCalledTimes(2);

    await readBranchHistory("w1", true);
    await readBranchHistory("w2");
    vi.advanceTimersByTime(KEPT_HISTORY_MS + 1);
    const late = await readBranchHistory("w1");
    expect(late).toMatchObject({ workspaceId: "w1", read: 5 });
    expect(dbBranchHistory.mock.calls.map(([id]) => id)).toEqual(["w1", "w1", "w1", "w2", "w1"]);
  });
});
