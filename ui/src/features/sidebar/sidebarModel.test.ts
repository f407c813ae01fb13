import { describe, expect, it } from "vitest";
import type { WorkspaceInfo } from "../../bridge/types";
import { activityText, compactAge, groupRows, pinnedRows, readCollapsedGroups, removalWarning, rowStatus, worktreeRows } from "./sidebarModel";

const workspace = (id: string, name: string, extra: Partial<WorkspaceInfo> = {}): WorkspaceInfo =>
  ({ id, name, path: `/r/${id}`, kind: "main", parentId: null, worktree: null, settings: { sortOrder: null }, connected: false, ...extra }) as WorkspaceInfo;
const worktree = (id: string, parentId: string, branch: string, isPrimary = false) =>
  workspace(id, branch, { kind: "worktree", parentId, worktree: { branch, isPrimary } as WorkspaceInfo["worktree"] });

const rowsOf = (workspaces: WorkspaceInfo[], extra: Partial<Parameters<typeof worktreeRows>[0]> = {}) =>
  worktreeRows({ workspaces, threadsByWorkspace: {}, isProcessing: () => false, pending: [], taskTitles: {}, pullRequests: {}, ...extra });

describe("sidebar rows", () => {
  it("lists non-primary worktrees; a repository without branches is listed through its primary worktree or itself", () => {
    const rows = rowsOf([
      workspace("a", "alpha"),
      worktree("a0", "a", "main", true),
      worktree("a1", "a", "feature/x"),
      workspace("b", "beta"),
      worktree("b0", "b", "main", true),
      workspace("c", "gamma"),
    ]);
    expect(rows.map((row) => [row.workspace.id, row.label, row.repositoryName])).toEqual([
      ["a1", "feature/x", "alpha"],
      ["b0", "beta", "beta"],
      ["c", "gamma", "gamma"],
    ]);
  });

  it("labels a row by pending work, task title, a real thread name, then the branch", () => {
    const list = [workspace("a", "alpha"), worktree("a1", "a", "feat")];
    const threads = { a1: [{ id: "t1", name: "Agent 3", updatedAt: 0 }, { id: "t2", name: "Fix login", updatedAt: 0 }] };
    expect(rowsOf(list, { threadsByWorkspace: threads })[0].label).toBe("Fix login");
    expect(rowsOf(list, { threadsByWorkspace: threads, taskTitles: { a1: "Task title" } })[0].label).toBe("Task title");
    expect(rowsOf(list, { threadsByWorkspace: threads, pending: [{ id: "p", label: "Starting", worktreeId: "a1" }] })[0].label).toBe("Starting");
    expect(rowsOf(list, { threadsByWorkspace: { a1: [{ id: "t", name: "beef12", updatedAt: 0 }] } })[0].label).toBe("feat");
  });

  it.each<[boolean, { prNumber?: number; prStatus?: string | null } | undefined, string]>([
    [true, { prNumber: 1, prStatus: "MERGED" }, "processing"],
    [false, { prNumber: 1, prStatus: "MERGED" }, "pr-merged"],
    [false, { prNumber: 1, prStatus: null }, "pr-created"],
    [false, { prNumber: 1, prStatus: "CLOSED" }, "branch"],
    [false, undefined, "branch"],
  ])("processing %s with %j is %s", (processing, pr, status) => expect(rowStatus(processing, pr)).toBe(status));

  it("groups open and merged pull requests as done, sorted by task creation descending, no task last", () => {
    const list = [workspace("a", "alpha"), worktree("x", "a", "x"), worktree("y", "a", "y"), worktree("z", "a", "z"), worktree("w", "a", "w")];
    const rows = rowsOf(list, { pullRequests: { w: { prNumber: 3, prStatus: "OPEN" } } });
    const groups = groupRows(rows, { y: "2026-02-01", z: "2026-03-01" });
    expect(groups.active.map((row) => row.workspace.id)).toEqual(["z", "y", "x"]);
    expect(groups.done.map((row) => row.workspace.id)).toEqual(["w"]);
  });

  it.each<[string | undefined, string, string | null]>([
    ["opening a pull request...", "branch", "Raising PR"],
    ["Resolving review comments", "branch", "Resolving comments"],
    ["spawning session...", "branch", "Working"],
    ["Installing deps", "branch", "Installing deps"],
    ["Installing all of the dependencies now", "branch", "Working"],
    [undefined, "processing", "Working"],
    [undefined, "branch", null],
  ])("progress %j on a %s row shows %j", (label, status, text) => expect(activityText(label, status as "branch")).toBe(text));

  it("reads collapsed groups leniently", () => {
    expect([...readCollapsedGroups('["done", 3]')]).toEqual(["done"]);
    expect([...readCollapsedGroups("{bad")]).toEqual([]);
  });
});

describe("pinned threads", () => {
  it("orders pinned roots by pin time, each followed by its descendants depth first", () => {
    const threads = {
      w1: [
        { id: "a", name: "A", updatedAt: 0 },
        { id: "a1", name: "A1", updatedAt: 0 },
        { id: "a11", name: "A11", updatedAt: 0 },
        { id: "b", name: "B", updatedAt: 0 },
      ],
      w2: [{ id: "c", name: "C", updatedAt: 0 }],
    };
    const pins: Record<string, number> = { "w1:a": 30, "w2:c": 10, "w1:a1": 5 };
    const rows = pinnedRows(threads, { a1: "a", a11: "a1" }, (workspaceId, threadId) => pins[`${workspaceId}:${threadId}`] ?? null);
    expect(rows.map((row) => [row.thread.id, row.depth])).toEqual([
      ["c", 0],
      ["a", 0],
      ["a1", 1],
      ["a11", 2],
    ]);
  });

  it.each([
    [30_000, "just now"],
    [90_000, "2m"],
    [3 * 3600_000, "3h"],
    [2 * 86400_000, "2d"],
    [14 * 86400_000, "2w"],
    [60 * 86400_000, "2mo"],
    [800 * 86400_000, "2y"],
  ])("%i ms ago reads %s", (ago, text) => expect(compactAge(1_000_000_000_000 - ago, 1_000_000_000_000)).toBe(text));
});

describe("removal warning", () => {
  const none = { changedFiles: 0, changedPaths: [], unreachableCommits: 0, unpushedCommits: 0 };
  it.each([
    ["clean", none, false, "Archive \"b\"?"],
    [
      "dirty files",
      { ...none, changedFiles: 2, changedPaths: ["a.txt", "new.txt"] },
      true,
      "Archive \"b\"? 2 uncommitted files will be permanently deleted (a.txt, new.txt). Commit them first to keep them.",
    ],
    [
      "more files than listed, and a loose commit",
      { ...none, changedFiles: 7, changedPaths: ["1", "2"], unreachableCommits: 1 },
      true,
      "Archive \"b\"? 7 uncommitted files and 1 commit on no branch will be permanently deleted (1, 2, …). Commit them first to keep them.",
    ],
    [
      "unpushed only",
      { ...none, unpushedCommits: 3 },
      false,
      "Archive \"b\"? 3 commits on the branch are pushed nowhere; the branch itself is kept.",
    ],
  ])("%s", (_name, check, loses, text) => {
    expect(removalWarning('Archive "b"?', check)).toEqual({ loses, text });
  });
});
