// The rules of a branch's pull request: when it counts as open, the figures of its changes, the toast texts, what a `gh` failure
// asks the user to do, which changes the raise flow commits, and the texts it prefills.
import type { BranchPullRequestInfo, GitFileDiff, GitFileStatus, GitStatus } from "../../bridge/types";
import { patchStats } from "../diff";

export const hasPullRequest = (record: BranchPullRequestInfo | null | undefined): record is BranchPullRequestInfo =>
  record != null && record.prNumber != null;

export const isOpenPullRequest = (record: BranchPullRequestInfo | null | undefined) =>
  hasPullRequest(record) && (record.prStatus === "OPEN" || !record.prStatus);

// "#12 · Title", "#12" without a title, the title alone without a number.
export function pullRequestToastDescription(record: BranchPullRequestInfo | null | undefined): string | undefined {
  const title = record?.prTitle?.trim() || "";
  const number = record?.prNumber;
  if (number != null) return title ? `#${number} · ${title}` : `#${number}`;
  return title || undefined;
}

// The error text for a toast: a leading "X" and white space dropped.
export function toastErrorDescription(text: string): string {
  return text.replace(/^X\s+/, "").trim() || "Something went wrong.";
}

// "Open", "Merged", "Closed": the state with only its first letter upper-case.
export function pullRequestStatusLabel(status: string | null | undefined): string {
  const text = (status || "OPEN").toLowerCase();
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// "owner/repo" from a pull request address, or null.
export function repositoryFromUrl(url: string | null | undefined): string | null {
  const match = /^https?:\/\/[^/]+\/([^/]+\/[^/]+)\/pull\//.exec(url ?? "");
  return match ? match[1] : null;
}

// What the user can do about a failure of git or gh, judged by its text; empty when nothing specific fits.
export function failureAdvice(text: string): string {
  const lower = text.toLowerCase();
  if (/not logged in|gh auth login|authentication|auth status|http 401|bad credentials/.test(lower)) {
    return "Sign in to GitHub with \u201cgh auth login\u201d in a terminal, then try again.";
  }
  if (/no git remote|remote has no url|not a github|invalid github owner|no github remote|could not find a github/.test(lower)) {
    return "Add a GitHub remote to this repository (git remote add origin https://github.com/OWNER/REPO.git), then try again.";
  }
  if (/could not resolve|network|timed out|timeout|connection (refused|reset)|unable to access|econn/.test(lower)) {
    return "Check the network connection, then try again.";
  }
  if (/rejected|non-fast-forward|fetch first/.test(lower)) {
    return "The remote branch has commits this branch lacks: pull them first, then try again.";
  }
  if (/gh.*not (found|installed)|no such file or directory.*gh/.test(lower)) {
    return "Install the GitHub CLI (gh), then try again.";
  }
  return "";
}

// The changes the raise flow commits by itself (tracked files, staged or not) and the untracked files it
// leaves for the user to add. An unstaged "A" is a file git does not track yet.
export function splitChanges(status: { stagedFiles: GitFileStatus[]; unstagedFiles: GitFileStatus[] }) {
  const untracked = status.unstagedFiles.filter((file) => file.status === "A").map((file) => file.path);
  const trackedUnstaged = status.unstagedFiles.filter((file) => file.status !== "A").map((file) => file.path);
  return { staged: status.stagedFiles.map((file) => file.path), trackedUnstaged, untracked };
}

// The commit message of a generated text: its first line, trimmed; "Work in progress" when empty.
export function commitMessageFrom(generated: string | null | undefined): string {
  const first = (generated ?? "").trim().split("\n")[0]?.trim() ?? "";
  return first || "Work in progress";
}

// Title and description prefilled from the branch's commit subjects (newest first, as git lists them):
// one commit gives its subject as the title; several give the branch name as the title and list the
// subjects, oldest first.
export function prefillFromSubjects(subjects: string[], branchName: string): { title: string; description: string } {
  const clean = subjects.map((subject) => subject.trim()).filter(Boolean);
  if (clean.length === 0) return { title: humanBranch(branchName), description: "" };
  if (clean.length === 1) return { title: clean[0], description: "" };
  return { title: humanBranch(branchName) || clean[clean.length - 1], description: [...clean].reverse().map((subject) => `- ${subject}`).join("\n") };
}

// "octo/fix-login_page" reads "Fix login page".
function humanBranch(branch: string): string {
  const last = branch.split("/").pop() ?? "";
  const words = last.replace(/[-_]+/g, " ").trim();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : "";
}

export type ChangeFigures = { files: number; additions: number; deletions: number };

// The branch's changes by its git status: the files of all four sections once each (the first entry of a
// path counts), their lines summed; with no files listed, the status's own totals.
export function statusFigures(status: Pick<GitStatus, "stagedFiles" | "unstagedFiles" | "committedFiles" | "pushedFiles" | "totalAdditions" | "totalDeletions">): ChangeFigures {
  const byPath = new Map<string, GitFileStatus>();
  for (const file of [...(status.stagedFiles ?? []), ...(status.unstagedFiles ?? []), ...(status.committedFiles ?? []), ...(status.pushedFiles ?? [])]) {
    if (!byPath.has(file.path)) byPath.set(file.path, file);
  }
  if (byPath.size === 0) return { files: 0, additions: status.totalAdditions ?? 0, deletions: status.totalDeletions ?? 0 };
  let additions = 0;
  let deletions = 0;
  for (const file of byPath.values()) {
    additions += file.additions;
    deletions += file.deletions;
  }
  return { files: byPath.size, additions, deletions };
}

// A pull request's changes by its diff: the files, and the added and removed lines of their patches.
export function diffFigures(files: GitFileDiff[]): ChangeFigures {
  return files.reduce<ChangeFigures>((sum, file) => {
    const stats = patchStats(file.diff);
    return { files: sum.files + 1, additions: sum.additions + stats.additions, deletions: sum.deletions + stats.deletions };
  }, { files: 0, additions: 0, deletions: 0 });
}
