import { describe, expect, it } from "vitest";
import {
  commitMessageFrom,
  failureAdvice,
  isOpenPullRequest,
  prefillFromSubjects,
  pullRequestStatusLabel,
  pullRequestToastDescription,
  repositoryFromUrl,
  splitChanges,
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
