import { describe, expect, it } from "vitest";
import type { GitFileStatus, GitStatus } from "../../bridge/types";
import {
  clampDepth,
  commitChoices,
  contextMenuItems,
  diffEntries,
  EMPTY_SELECTION,
  failedStatusView,
  flattenedRows,
  looksLikeMissingRepo,
  menuTargets,
  pickedRoot,
  selectRow,
  splitPath,
  statusView,
  suggestedCommitMessage,
  visibleSections,
} from "./gitModel";

const file = (path: string, status = "M", additions = 1, deletions = 0): GitFileStatus => ({ path, status, additions, deletions });
const status = (over: Partial<GitStatus> = {}): GitStatus => ({
  branchName: "main",
  files: [],
  stagedFiles: [],
  unstagedFiles: [],
  committedFiles: [],
  pushedFiles: [],
  totalAdditions: 0,
  totalDeletions: 0,
  ...over,
});

describe("the status as shown", () => {
  it.each([
    ["a good name is used", "feat", "main", "feat"],
    ["'unknown' keeps the earlier name", "unknown", "main", "main"],
    ["an empty name keeps the earlier name", "  ", "main", "main"],
    ["'unknown' without an earlier name stays", "unknown", null, "unknown"],
    ["an earlier 'unknown' is no name", "", "unknown", ""],
  ])("%s", (_, answered, previous, shown) => {
    expect(statusView({ ...status(), branchName: answered }, previous).branchName).toBe(shown);
  });

  it("missing committed and pushed lists read as empty", () => {
    const view = statusView({ branchName: "main", files: [file("a")], stagedFiles: [], unstagedFiles: [file("a")] } as Partial<GitStatus>, null);
    expect(view.committedFiles).toEqual([]);
    expect(view.pushedFiles).toEqual([]);
    expect(view.error).toBeNull();
  });

  it("a failed load keeps the cached files and adds the error, else shows an empty 'unknown' status", () => {
    const cached = { ...statusView(status({ files: [file("a")] }), null) };
    expect(failedStatusView(cached, "boom")).toMatchObject({ files: [file("a")], error: "boom", branchName: "main" });
    expect(failedStatusView(undefined, "boom")).toMatchObject({ files: [], error: "boom", branchName: "unknown" });
  });
});

describe("the diff list", () => {
  it("lists the status files first (each once), then the diff-only paths sorted, with blanks for missing patches", () => {
    const entries = diffEntries([file("z.ts"), file("a.ts", ""), file("z.ts")], [
      { path: "z.ts", diff: "Z" },
      { path: "m.ts", diff: "M" },
      { path: "b.ts", diff: "B" },
    ]);
    expect(entries).toEqual([
      { path: "z.ts", status: "M", diff: "Z" },
      { path: "a.ts", status: "M", diff: "" },
      { path: "b.ts", status: "M", diff: "B" },
      { path: "m.ts", status: "M", diff: "M" },
    ]);
  });
});

describe("sections and selection", () => {
  const current = status({ stagedFiles: [file("s1"), file("s2")], unstagedFiles: [file("u1", "M", 2, 1), file("u2")], committedFiles: [file("c1")] });

  it("draws unstaged first, leaves empty sections out and sums each", () => {
    const sections = visibleSections(current);
    expect(sections.map((section) => section.label)).toEqual(["Unstaged", "Staged", "Committed"]);
    expect(sections[0]).toMatchObject({ additions: 3, deletions: 1 });
  });

  it("shift-click selects by the flattened order, staged before unstaged", () => {
    const rows = flattenedRows(current);
    expect(rows.map((row) => row.path)).toEqual(["s1", "s2", "u1", "u2", "c1"]);
    const anchored = selectRow(EMPTY_SELECTION, rows, "s2", "plain");
    expect([...selectRow(anchored, rows, "u2", "range").paths]).toEqual(["s2", "u1", "u2"]);
    // A range back up from the anchor.
    expect([...selectRow(selectRow(EMPTY_SELECTION, rows, "u1", "plain"), rows, "s1", "range").paths].sort()).toEqual(["s1", "s2", "u1"]);
  });

  it("a toggle adds and removes a row; a plain click selects only it", () => {
    const rows = flattenedRows(current);
    let selection = selectRow(EMPTY_SELECTION, rows, "s1", "plain");
    selection = selectRow(selection, rows, "u2", "toggle");
    expect([...selection.paths]).toEqual(["s1", "u2"]);
    selection = selectRow(selection, rows, "s1", "toggle");
    expect([...selection.paths]).toEqual(["u2"]);
    expect([...selectRow(selection, rows, "c1", "plain").paths]).toEqual(["c1"]);
  });

  it("a menu acts on the selection only when the row is part of several", () => {
    const selection = { paths: new Set(["s1", "u1"]), anchor: "u1" };
    expect(menuTargets(selection, "u1").sort()).toEqual(["s1", "u1"]);
    expect(menuTargets(selection, "u2")).toEqual(["u2"]);
    expect(menuTargets({ paths: new Set(["u1"]), anchor: "u1" }, "u1")).toEqual(["u1"]);
  });
});

describe("the context menu", () => {
  const current = status({ stagedFiles: [file("both"), file("s")], unstagedFiles: [file("both"), file("u1"), file("u2")], committedFiles: [file("c")] });

  it.each([
    ["an unstaged file", ["u1"], [["stage", "Stage file"], ["discardUnstaged", "Discard change"]]],
    ["a staged file", ["s"], [["unstage", "Unstage file"], ["revertStaged", "Discard change"]]],
    ["a file on both sides", ["both"], [["unstage", "Unstage file"], ["stage", "Stage file"], ["discardUnstaged", "Discard change"], ["revertStaged", "Discard change"]]],
    ["several unstaged files", ["u1", "u2"], [["stage", "Stage files (2)"], ["discardUnstaged", "Discard changes (2)"]]],
    ["a committed file", ["c"], []],
  ])("%s", (_, targets, want) => {
    expect(contextMenuItems(current, targets).map((item) => [item.action, item.label])).toEqual(want);
  });
});

describe("the commit button", () => {
  it.each([
    ["nothing changed", status(), ["commitAndPush"]],
    ["only staged changes", status({ stagedFiles: [file("a")] }), ["commitAndPush", "commit"]],
    ["unstaged changes", status({ unstagedFiles: [file("a")] }), ["commitAndPush", "commit", "discard"]],
  ])("%s offers %j", (_, current, want) => {
    expect(commitChoices(current)).toEqual(want);
  });

  it("suggests a message from what changed", () => {
    expect(suggestedCommitMessage(status({ unstagedFiles: [file("src/a.ts"), file("b.md")] }))).toBe("Update a.ts, b.md");
    expect(suggestedCommitMessage(status({ stagedFiles: [file("x.ts", "A")], unstagedFiles: [file("y.ts")] }))).toBe("Add x.ts");
    expect(suggestedCommitMessage(status({ unstagedFiles: ["a", "b", "c", "d"].map((name) => file(`${name}.txt`)) }))).toBe("Update a.txt, b.txt and 2 more files");
    expect(suggestedCommitMessage(status())).toBe("");
  });
});

describe("paths and roots", () => {
  it.each([
    ["src/app.test.ts", { base: "app.test", extension: "ts", directory: "src" }],
    [".env", { base: ".env", extension: "", directory: "" }],
    ["dir/name.", { base: "name.", extension: "", directory: "dir" }],
    ["Makefile", { base: "Makefile", extension: "", directory: "" }],
  ])("%s splits", (path, want) => {
    expect(splitPath(path)).toEqual(want);
  });

  it.each([
    ["fatal: not a git repository (or any parent)", true],
    ["Could not find repository at /x", true],
    ["Git root not found: /x", true],
    ["repository NotFound", true],
    ["permission denied", false],
    [null, false],
  ])("%j looks like a missing repository: %s", (text, want) => {
    expect(looksLikeMissingRepo(text)).toBe(want);
  });

  it.each([
    ["/w/repo", "/w/repo", null],
    ["/w/repo/", "/w/repo", null],
    ["/w/repo", "/w/repo/sub/inner/", "sub/inner"],
    ["/w/repo", "/w/repository", "/w/repository"],
    ["/w/repo", "/elsewhere/x", "/elsewhere/x"],
  ])("a folder picked in %s: %s stores %j", (workspace, picked, want) => {
    expect(pickedRoot(workspace, picked)).toBe(want);
  });

  it.each([
    [0, 1],
    [7, 6],
    [3, 3],
    [Number.NaN, 2],
  ])("depth %d clamps to %d", (depth, want) => {
    expect(clampDepth(depth)).toBe(want);
  });
});
