import { act, renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GitFileStatus, GitStatusAnswer, WorkspaceInfo } from "../../bridge/types";
import { AppDialogProvider } from "../../components/AppDialog";

// What git reports now, and every diff read.
let current: GitStatusAnswer;
const getGitStatus = vi.fn(async () => current);
const getGitDiffs = vi.fn(async () => [{ path: "a.ts", diff: "diff --git a/a.ts b/a.ts\n" }]);

vi.mock("../../bridge/commands", async (original) => ({
  ...(await original<object>()),
  getGitStatus: () => getGitStatus(),
  getGitDiffs: () => getGitDiffs(),
  getGitLog: async () => ({ total: 0, entries: [], ahead: 0, behind: 0, aheadEntries: [], behindEntries: [], upstream: null }),
}));

const { useGitWorkspace } = await import("./useGitWorkspace");
const { STATUS_POLL_MS } = await import("./useGitStatus");
const { DIFFS_REREAD_MS } = await import("./useGitDiffs");

const file = (path: string, additions = 1, deletions = 1): GitFileStatus => ({ path, status: "M", additions, deletions });
const status = (over: Partial<GitStatusAnswer> = {}): GitStatusAnswer => ({
  branchName: "main",
  stagedFiles: [],
  unstagedFiles: [file("a.ts"), file("b.ts")],
  committedFiles: [],
  pushedFiles: [],
  totalAdditions: 2,
  totalDeletions: 2,
  ...over,
});
const workspace = { id: "w1", name: "alpha", path: "/repo", settings: {} } as unknown as WorkspaceInfo;

function renderReview(diffVisible = true) {
  return renderHook(
    ({ diffVisible }) =>
      useGitWorkspace({
        workspace,
        diffVisible,
        reviewOpen: diffVisible,
        draftOpen: false,
        activeProcessing: false,
        fileOpen: false,
        accountTexts: false,
        updateWorkspaceSettings: async () => workspace,
      }),
    { initialProps: { diffVisible }, wrapper: ({ children }: { children: ReactNode }) => <AppDialogProvider>{children}</AppDialogProvider> },
  );
}

// Lets `polls` status polls of the open review go by (it reads the status every 1.5 s), each rendered.
async function pollsGoBy(polls: number) {
  for (let poll = 0; poll <= polls; poll += 1) await act(() => vi.advanceTimersByTimeAsync(poll === 0 ? 100 : 1500));
}

describe("when the open review reads the diffs again", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    getGitStatus.mockClear();
    getGitDiffs.mockClear();
  });

  it.each([
    { name: "an unchanged status reads no diff", later: [status(), status(), status(), status()], reads: 1 },
    { name: "the same files in another order read no diff", later: [status({ unstagedFiles: [file("b.ts"), file("a.ts")] })], reads: 1 },
    { name: "another branch name alone reads no diff", later: [status({ branchName: "topic" })], reads: 1 },
    { name: "a file's new line counts read the diffs once", later: [status(), status({ unstagedFiles: [file("a.ts", 2), file("b.ts")] })], reads: 2 },
    { name: "a file staged reads the diffs once", later: [status({ stagedFiles: [file("a.ts")], unstagedFiles: [file("b.ts")] })], reads: 2 },
    { name: "a new file reads the diffs once", later: [status({ unstagedFiles: [file("a.ts"), file("b.ts"), file("c.ts")] })], reads: 2 },
    { name: "a file whose lines were not counted reads the diffs once", later: [status({ unstagedFiles: [file("a.ts"), { ...file("b.ts", 0, 0), linesUnknown: true }] })], reads: 2 },
    { name: "a change and a change back read twice", later: [status({ unstagedFiles: [file("a.ts", 5)] }), status({ unstagedFiles: [file("a.ts", 5)] }), status()], reads: 3 },
  ])("$name", async ({ later, reads }) => {
    current = status();
    renderReview();
    await pollsGoBy(2);
    for (const next of later) {
      current = next;
      await pollsGoBy(2);
    }
    expect(getGitStatus.mock.calls.length).toBeGreaterThanOrEqual(2 * later.length + 2);
    expect(getGitDiffs).toHaveBeenCalledTimes(reads);
  });

  it("reads them whenever the user opens the review, and not while it is closed", async () => {
    current = status();
    const view = renderReview(false);
    for (let poll = 0; poll < 3; poll += 1) await act(() => vi.advanceTimersByTimeAsync(STATUS_POLL_MS));
    expect(getGitDiffs).toHaveBeenCalledTimes(0);
    view.rerender({ diffVisible: true });
    await pollsGoBy(3);
    expect(getGitDiffs).toHaveBeenCalledTimes(1);
    view.rerender({ diffVisible: false });
    view.rerender({ diffVisible: true });
    await pollsGoBy(3);
    expect(getGitDiffs).toHaveBeenCalledTimes(2);
  });

  it("reads them again after 30 s of an unchanged status, for an edit that kept every count", async () => {
    current = status();
    renderReview();
    await pollsGoBy(2);
    expect(getGitDiffs).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(DIFFS_REREAD_MS - 3100));
    expect(getGitDiffs).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(getGitDiffs).toHaveBeenCalledTimes(2);
  });

  it("reads them once after the agent changed files, though the counts stay as they were", async () => {
    current = status();
    const view = renderReview();
    await pollsGoBy(2);
    expect(getGitDiffs).toHaveBeenCalledTimes(1);
    act(() => view.result.current.onAgentFilesChanged());
    await pollsGoBy(5);
    expect(getGitDiffs).toHaveBeenCalledTimes(2);
  });
});
