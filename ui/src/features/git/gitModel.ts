// The git panel's rules, without React: the status as shown (branch name kept across an "unknown"),
// the four sections and their flattened order, row selection, the context menu's items, the commit
// button's choices, the diff list handed to the viewer, and the git-root chooser's paths.
import type { GitFileDiff, GitFileStatus, GitStatus } from "../../bridge/types";

export interface GitStatusView extends GitStatus {
  error: string | null;
}

export const EMPTY_STATUS: GitStatusView = {
  branchName: "",
  files: [],
  stagedFiles: [],
  unstagedFiles: [],
  committedFiles: [],
  pushedFiles: [],
  totalAdditions: 0,
  totalDeletions: 0,
  error: null,
};

const usableBranch = (name: string | undefined | null) => {
  const trimmed = (name ?? "").trim();
  return trimmed && trimmed !== "unknown" ? trimmed : null;
};

const fileList = (value: unknown): GitFileStatus[] => (Array.isArray(value) ? (value as GitFileStatus[]) : []);

// The view of a status answer; an empty or "unknown" branch keeps the name shown before.
export function statusView(answer: Partial<GitStatus> | null | undefined, previousBranch: string | null): GitStatusView {
  const value = answer ?? {};
  const answered = typeof value.branchName === "string" ? value.branchName : "";
  return {
    branchName: usableBranch(answered) ?? usableBranch(previousBranch) ?? answered,
    files: fileList(value.files),
    stagedFiles: fileList(value.stagedFiles),
    unstagedFiles: fileList(value.unstagedFiles),
    committedFiles: fileList(value.committedFiles),
    pushedFiles: fileList(value.pushedFiles),
    totalAdditions: Number(value.totalAdditions) || 0,
    totalDeletions: Number(value.totalDeletions) || 0,
    error: null,
  };
}

// The status after a failed load: the cached one with the error, else the empty one.
export function failedStatusView(cached: GitStatusView | undefined, error: string): GitStatusView {
  return cached ? { ...cached, error } : { ...EMPTY_STATUS, branchName: "unknown", error };
}

export interface DiffEntry {
  path: string;
  status: string;
  diff: string;
}

// The viewer's list: the status's files in their order (each path once), then the paths only the
// diff answer has, sorted.
export function diffEntries(files: GitFileStatus[], diffs: GitFileDiff[]): DiffEntry[] {
  const patches = new Map(diffs.map((entry) => [entry.path, entry.diff]));
  const seen = new Set<string>();
  const entries: DiffEntry[] = [];
  for (const file of files) {
    if (seen.has(file.path)) continue;
    seen.add(file.path);
    entries.push({ path: file.path, status: file.status || "M", diff: patches.get(file.path) ?? "" });
  }
  const rest = diffs.map((entry) => entry.path).filter((path) => !seen.has(path));
  for (const path of [...new Set(rest)].sort((a, b) => a.localeCompare(b))) entries.push({ path, status: "M", diff: patches.get(path) ?? "" });
  return entries;
}

export type SectionKey = "staged" | "unstaged" | "committed" | "pushed";

export interface Section {
  key: SectionKey;
  label: string;
  files: GitFileStatus[];
  additions: number;
  deletions: number;
}

const SECTION_LABELS: Record<SectionKey, string> = { unstaged: "Unstaged", staged: "Staged", committed: "Committed", pushed: "Pushed" };
const listOf = (status: GitStatus, key: SectionKey) => status[`${key}Files`];

function section(status: GitStatus, key: SectionKey): Section {
  const files = listOf(status, key);
  return {
    key,
    label: SECTION_LABELS[key],
    files,
    additions: files.reduce((sum, file) => sum + (file.additions || 0), 0),
    deletions: files.reduce((sum, file) => sum + (file.deletions || 0), 0),
  };
}

// The sections as drawn (unstaged first), each only when it has files.
export function visibleSections(status: GitStatus): Section[] {
  return (["unstaged", "staged", "committed", "pushed"] as SectionKey[]).map((key) => section(status, key)).filter((entry) => entry.files.length > 0);
}

export interface Row {
  section: SectionKey;
  path: string;
}

// The order that selection ranges follow: staged, unstaged, committed, pushed.
export function flattenedRows(status: GitStatus): Row[] {
  return sectionFiles(status).map(({ section, file }) => ({ section, path: file.path }));
}

// Every file of every section, in the order above.
function sectionFiles(status: GitStatus): { section: SectionKey; file: GitFileStatus }[] {
  return (["staged", "unstaged", "committed", "pushed"] as SectionKey[]).flatMap((section) => listOf(status, section).map((file) => ({ section, file })));
}

// What git reports of the changed files, in any order: each section's paths with their letters, line counts
// and whether the counts are known. The working-tree diffs are read again only when it changes (or when the
// user asks): an idle review then reads nothing, and an edit that moves a count is still picked up.
export function diffsSignature(status: GitStatus): string {
  return sectionFiles(status)
    .map(({ section, file }) => [section, file.path, file.status, file.additions, file.deletions, file.linesUnknown ? 1 : 0].join(":"))
    .sort()
    .join("|");
}

export interface Selection {
  paths: ReadonlySet<string>;
  anchor: string | null;
}

export const EMPTY_SELECTION: Selection = { paths: new Set(), anchor: null };

export type ClickKind = "plain" | "toggle" | "range";

export function selectRow(selection: Selection, rows: Row[], path: string, kind: ClickKind): Selection {
  if (kind === "toggle") {
    const paths = new Set(selection.paths);
    if (paths.has(path)) paths.delete(path);
    else paths.add(path);
    return { paths, anchor: path };
  }
  if (kind === "range" && selection.anchor !== null) {
    const from = rows.findIndex((row) => row.path === selection.anchor);
    const to = rows.findIndex((row) => row.path === path);
    if (from >= 0 && to >= 0) {
      const [start, end] = from < to ? [from, to] : [to, from];
      return { paths: new Set([...selection.paths, ...rows.slice(start, end + 1).map((row) => row.path)]), anchor: selection.anchor };
    }
  }
  return { paths: new Set([path]), anchor: path };
}

// What a context menu on `path` acts on: the selection when the row is part of one of several rows.
export function menuTargets(selection: Selection, path: string): string[] {
  return selection.paths.has(path) && selection.paths.size > 1 ? [...selection.paths] : [path];
}

export type FileAction = "unstage" | "stage" | "discardUnstaged" | "revertStaged";

export interface MenuItem {
  action: FileAction;
  label: string;
  paths: string[];
}

const counted = (label: string, count: number) => (count > 1 ? `${label}s (${count})` : label);

// The items of a row's context menu, each for the targets it applies to.
export function contextMenuItems(status: GitStatus, targets: string[]): MenuItem[] {
  const staged = new Set(status.stagedFiles.map((file) => file.path));
  const unstaged = new Set(status.unstagedFiles.map((file) => file.path));
  const stagedTargets = targets.filter((path) => staged.has(path));
  const unstagedTargets = targets.filter((path) => unstaged.has(path));
  const items: MenuItem[] = [];
  if (stagedTargets.length) items.push({ action: "unstage", label: counted("Unstage file", stagedTargets.length), paths: stagedTargets });
  if (unstagedTargets.length) items.push({ action: "stage", label: counted("Stage file", unstagedTargets.length), paths: unstagedTargets });
  if (unstagedTargets.length) items.push({ action: "discardUnstaged", label: counted("Discard change", unstagedTargets.length), paths: unstagedTargets });
  if (stagedTargets.length) items.push({ action: "revertStaged", label: counted("Discard change", stagedTargets.length), paths: stagedTargets });
  return items;
}

const fileWord = (count: number) => (count === 1 ? "file" : "files");
const listed = (paths: string[]) => {
  const shown = paths.slice(0, 8).join("\n");
  return paths.length > 8 ? `${shown}\n…and ${paths.length - 8} more` : shown;
};

// The question asked before a discard, naming what is lost. Nothing of a discard can be undone.
export function discardQuestion(action: "discardUnstaged" | "revertStaged" | "discardAll", paths: string[]): { title: string; message: string } {
  const count = `${paths.length} ${fileWord(paths.length)}`;
  if (action === "discardAll")
    return {
      title: "Discard unstaged changes",
      message: `Discard unstaged changes in ${count}?\n\nStaged changes will be kept.\n\n${listed(paths)}`,
    };
  if (action === "discardUnstaged")
    return {
      title: "Discard unstaged changes",
      message: `The unstaged changes in ${count} will be lost; staged changes are kept. This cannot be undone.\n\n${listed(paths)}`,
    };
  return {
    title: "Discard all changes",
    message: `Every change in ${count}, staged and unstaged, will be lost, and a new file is deleted. This cannot be undone.\n\n${listed(paths)}`,
  };
}

export type CommitChoice = "commitAndPush" | "commit" | "discard";

export const COMMIT_LABELS: Record<CommitChoice, string> = { commitAndPush: "Commit and push", commit: "Commit", discard: "Discard" };

export const hasLocalChanges = (status: GitStatus) => status.stagedFiles.length > 0 || status.unstagedFiles.length > 0;

// The commit button's enabled choices.
export function commitChoices(status: GitStatus): CommitChoice[] {
  return (["commitAndPush", "commit", "discard"] as CommitChoice[]).filter(
    (choice) => choice === "commitAndPush" || (choice === "commit" ? hasLocalChanges(status) : status.unstagedFiles.length > 0),
  );
}

export function statusGlyph(status: string): string {
  return { A: "+", M: "M", D: "-", R: "R", T: "T" }[status] ?? "?";
}

// A path's base name, extension (after the last dot, unless the dot is first or last) and folder.
export function splitPath(path: string): { base: string; extension: string; directory: string } {
  const slash = path.lastIndexOf("/");
  const name = path.slice(slash + 1);
  const directory = slash >= 0 ? path.slice(0, slash) : "";
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return { base: name, extension: "", directory };
  return { base: name.slice(0, dot), extension: name.slice(dot + 1), directory };
}

// A status error that says the folder holds no repository.
export function looksLikeMissingRepo(error: string | null): boolean {
  if (!error) return false;
  const text = error.toLowerCase();
  return (
    text.includes("could not find repository") ||
    text.includes("not a git repository") ||
    text.includes("repository not found") ||
    text.includes("git root not found") ||
    (text.includes("repository") && text.includes("notfound"))
  );
}

export const normalizeRoot = (path: string | null | undefined) => (path ?? "").replace(/\\/g, "/").replace(/\/+$/, "");

// The git root stored for a picked folder: null for the workspace itself, the remainder inside it,
// else the absolute path.
export function pickedRoot(workspacePath: string, picked: string): string | null {
  const base = normalizeRoot(workspacePath);
  const path = normalizeRoot(picked);
  if (path === base) return null;
  if (base && path.startsWith(`${base}/`)) return path.slice(base.length + 1);
  return path;
}

export const clampDepth = (depth: number) => Math.min(6, Math.max(1, Math.round(Number.isFinite(depth) ? depth : 2)));

// A commit message made from what changed, for when no generated one can be had.
export function suggestedCommitMessage(status: GitStatus): string {
  const files = status.stagedFiles.length > 0 ? status.stagedFiles : status.unstagedFiles;
  if (files.length === 0) return "";
  const names = [...new Set(files.map((file) => splitPath(file.path)).map((part) => (part.extension ? `${part.base}.${part.extension}` : part.base)))];
  const verb = files.every((file) => file.status === "A") ? "Add" : files.every((file) => file.status === "D") ? "Remove" : "Update";
  if (names.length <= 3) return `${verb} ${names.join(", ")}`;
  return `${verb} ${names.slice(0, 2).join(", ")} and ${names.length - 2} more files`;
}
