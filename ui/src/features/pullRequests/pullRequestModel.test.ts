import { describe, expect, it } from "vitest";
import {
  commitMessageFrom,
  diffFigures,
  failureAdvice,
  isOpenPullRequest,
  prefillFromSubjects,
  pullRequestStatusLabel,
  pullRequestToastDescription,
  repositoryFromUrl,
  splitChanges,
  statusFigures,
  toastErrorDescription,
} from "./pullRequestModel";

const pr = (prNumber: number | null, prStatus: "OPEN" | "MERGED" | "CLOSED" | null, prTitle: string | null = null) => ({ prNumber, prStatus, prTitle, prUrl: null });

describe("pull request model", () => {
  it("counts a pull request as open with a number and an open or empty state", () => {
    expect([pr(1, "OPEN"), pr(1, null), pr(1, "CLOSED"), pr(1, "MERGED"), pr(null, "OPEN"), null].map(isOpenPullRequest)).toEqual([true, true, false, false, false, false]);
  });

  it("describes a pull request in toasts", () => {
    expect(pullRequestToastDescription(pr(12, "OPEN", " Fix it "))).toBe("#12 · Fix it");
    expect(pullRequestToastDescription(pr(12, "OPEN"))).toBe("#12");
    expect(pullRequestToastDescription(pr(null, null, "Only title"))).toBe("Only title");
    expect(toastErrorDescription("X  gh failed ")).toBe("gh failed");
    expect(toastErrorDescription("X ")).toBe("Something went wrong.");
  });

  it("reads state and repository for the card", () => {
    expect([pullRequestStatusLabel("MERGED"), pullRequestStatusLabel(null)]).toEqual(["Merged", "Open"]);
    expect(repositoryFromUrl("https://github.com/octo/hello/pull/12")).toBe("octo/hello");
    expect(repositoryFromUrl("https://github.com/octo/hello")).toBeNull();
  });

  it.each([
    ["To get started with GitHub CLI, please run:  gh auth login", "gh auth login"],
    ["No git remote configured.", "Add a GitHub remote"],
    ["Remote is not a GitHub repository.", "Add a GitHub remote"],
    ["fatal: unable to access 'https://github.com/o/r.git/': Could not resolve host: github.com", "network"],
    ["! [rejected] feature -> feature (fetch first)", "pull them first"],
    ["something odd", ""],
  ])("advises on %j", (text, advice) => {
    if (advice) expect(failureAdvice(text)).toContain(advice);
    else expect(failureAdvice(text)).toBe("");
  });

  it("commits tracked changes and leaves untracked files to the user", () => {
    const file = (path: string, status: string) => ({ path, status, additions: 0, deletions: 0 });
    expect(splitChanges({ stagedFiles: [file("s.ts", "M"), file("new-staged.ts", "A")], unstagedFiles: [file("m.ts", "M"), file("d.ts", "D"), file("u.txt", "A")] })).toEqual({
      staged: ["s.ts", "new-staged.ts"],
      trackedUnstaged: ["m.ts", "d.ts"],
      untracked: ["u.txt"],
    });
  });

  it("takes the first line of a generated commit message", () => {
    expect([commitMessageFrom("  Add login\n\nLonger body"), commitMessageFrom(""), commitMessageFrom(null)]).toEqual(["Add login", "Work in progress", "Work in progress"]);
  });

  it("prefills title and description from commit subjects", () => {
    expect(prefillFromSubjects(["Add login"], "octo/login")).toEqual({ title: "Add login", description: "" });
    expect(prefillFromSubjects(["Second", "First"], "octo/fix-login_page")).toEqual({ title: "Fix login page", description: "- First\n- Second" });
    expect(prefillFromSubjects([], "feature")).toEqual({ title: "Feature", description: "" });
  });
});

describe("change figures", () => {
  const file = (path: string, additions: number, deletions: number) => ({ path, status: "M", additions, deletions });
  const status = (sections: Partial<Record<"stagedFiles" | "unstagedFiles" | "committedFiles" | "pushedFiles", ReturnType<typeof file>[]>>, totals = [0, 0]) => ({
    stagedFiles: [],
    unstagedFiles: [],
    committedFiles: [],
    pushedFiles: [],
    totalAdditions: totals[0],
    totalDeletions: totals[1],
    ...sections,
  });

  it.each([
    ["one section", status({ unstagedFiles: [file("a.ts", 3, 1), file("b.ts", 2, 0)] }), { files: 2, additions: 5, deletions: 1 }],
    // A path both staged and committed counts once, with its first entry's lines.
    ["a path in two sections", status({ stagedFiles: [file("a.ts", 4, 2)], committedFiles: [file("a.ts", 9, 9), file("c.ts", 1, 1)], pushedFiles: [file("d.ts", 0, 5)] }), { files: 3, additions: 5, deletions: 8 }],
    ["no files: the status totals", status({}, [7, 3]), { files: 0, additions: 7, deletions: 3 }],
  ])("from the git status: %s", (_name, input, expected) => {
    expect(statusFigures(input)).toEqual(expected);
  });

  it("from a pull request's diff counts its files and changed lines, not its headers", () => {
    const patch = ["diff --git a/a.ts b/a.ts", "index 1..2 100644", "--- a/a.ts", "+++ b/a.ts", "@@ -1,2 +1,2 @@", "-old", "+new", "+more", " same", "\\ No newline at end of file"].join("\n");
    expect(diffFigures([{ path: "a.ts", diff: patch }, { path: "b.ts", diff: "" }])).toEqual({ files: 2, additions: 2, deletions: 1 });
    expect(diffFigures([])).toEqual({ files: 0, additions: 0, deletions: 0 });
  });
});
