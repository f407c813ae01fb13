// How a thread's items are laid out: which are hidden, how tool calls and reasoning gather into
// groups, the icon kind, live label and row texts of each tool, the reasoning pill, when a user
// message folds, and the texts of the status line. Pure functions; the views draw what they return.
import { carriesReviewComments } from "../../lib/reviewComments";
import { valueText, type ItemSeq, type ReasoningItem, type ThreadItem, type ToolItem } from "../threads";

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");

// ---- Shortening, commands and paths ----

// Runs of whitespace become one space; a text longer than n keeps n - 1 characters and "…".
export function shorten(value: string, n: number): string {
  const squeezed = value.replace(/\s+/g, " ").trim();
  return squeezed.length > n ? `${squeezed.slice(0, n - 1)}…` : squeezed;
}

const SHELL_WRAPPER = /^\s*(?:\S*\/)?(?:bash|zsh|sh|fish)(?:\.exe)?\s+-lc\s+(['"])([\s\S]*)\1\s*$/;

// "/bin/bash -lc 'npm test'" is shown as npm test: the script as the shell reads it, so the quoting of the
// wrapper goes too (\" inside double quotes, '\'' inside single quotes).
export function withoutShellWrapper(command: string): string {
  const match = SHELL_WRAPPER.exec(command);
  if (!match) return command;
  return match[1] === '"' ? match[2].replace(/\\([\\"$`])/g, "$1") : match[2].replace(/'\\''/g, "'");
}

const CD_PREFIX = /^\s*cd\s+(?:"[^"]*"|'[^']*'|[^\s;&]+)\s*(?:&&|;)\s*/;

export function withoutCdPrefix(command: string): string {
  return command.replace(CD_PREFIX, "");
}

// A path as shown: relative to the workspace where it lies inside it, else the most telling tail.
export function relativePath(path: string, workspacePath?: string | null): string {
  const root = (workspacePath ?? "").replace(/\/+$/, "");
  if (root) {
    if (path === root) return ".";
    if (path.startsWith(`${root}/`)) return path.slice(root.length + 1);
  }
  const segments = path.split("/");
  const worktrees = segments.indexOf("worktrees");
  if (worktrees >= 0 && segments.length > worktrees + 3) return segments.slice(worktrees + 3).join("/");
  const packages = path.indexOf("packages/");
  if (packages >= 0) return path.slice(packages);
  let first = -1;
  for (const marker of ["/apps/", "/src/", "/lib/", "/frontend/", "/backend/"]) {
    const at = path.indexOf(marker);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  return first >= 0 ? path.slice(first + 1) : path;
}

export const fileName = (path: string): string => path.replace(/\/+$/, "").split("/").pop() ?? path;

// ---- Tool names and icon kinds ----

// The tool's name of an MCP call, from a title "Tool: server / name"; empty for other tools.
export function mcpToolName(item: ToolItem): string {
  if (item.toolType !== "mcpToolCall") return "";
  if (!/^tool:/i.test(item.title)) return "";
  return (item.title.slice(item.title.indexOf(":") + 1).split("/").pop() ?? "").trim();
}

export type IconKind = "reasoning" | "read" | "bash" | "grep" | "glob" | "todo" | "task" | "write" | "globe" | "search" | "tool";

const TODO_NAMES = new Set(["todowrite", "todo_write", "write_todos", "todos_write"]);

function iconKindOfName(name: string): IconKind {
  const lower = name.toLowerCase();
  if (lower === "read") return "read";
  if (lower.includes("bash")) return "bash";
  if (lower === "grep") return "grep";
  if (lower === "glob") return "glob";
  if (TODO_NAMES.has(lower)) return "todo";
  if (lower === "task" || lower.includes("agent")) return "task";
  if (lower === "write" || lower === "edit" || lower === "notebookedit") return "write";
  if (lower === "webfetch" || lower === "web_fetch") return "globe";
  if (lower.includes("search")) return "search";
  return "tool";
}

export function iconKind(item: ThreadItem): IconKind {
  if (item.kind === "reasoning") return "reasoning";
  if (item.kind !== "tool") return "tool";
  switch (item.toolType) {
    case "commandExecution":
      return "bash";
    case "webSearch":
      return "search";
    case "imageView":
      return "read";
    case "fileChange":
      return "write";
    case "mcpToolCall":
      return iconKindOfName(mcpToolName(item));
    default:
      return "tool";
  }
}

// ---- Hiding and grouping ----

export function isHidden(item: ThreadItem): boolean {
  if (item.kind === "message") return item.role === "assistant" && !item.text.trim();
  if (item.kind === "setup") {
    const lower = item.text.trim().toLowerCase();
    return item.id.startsWith("agent-finished") || lower === "finished work" || lower === "follow-up needed" || lower === "supervisor prompt";
  }
  if (item.kind === "tool" && item.toolType === "mcpToolCall") return mcpToolName(item).toLowerCase().replace(/[_-]/g, "") === "askuserquestion";
  return false;
}

// A row of the transcript: an item is a row of its own (a layout makes nothing per item), and a run of items
// shown as one row is a group (tool and reasoning items between two user messages) or a list of setup steps.
type SetupItem = Extract<ThreadItem, { kind: "setup" }>;
export class GroupRow {
  readonly type = "group";
  items: (ToolItem | ReasoningItem)[] = [];
  toolCount = 0;
  reasoningCount = 0;
  constructor(readonly id: string) {}
}
export class SetupRow {
  readonly type = "setup";
  items: SetupItem[] = [];
  constructor(readonly id: string) {}
}
export type Entry = ThreadItem | GroupRow | SetupRow;

export const isRun = (entry: Entry): entry is GroupRow | SetupRow => entry instanceof GroupRow || entry instanceof SetupRow;

// What an entry says, as plain text: the fallback of a row that cannot be drawn (its item may be malformed, so
// every part is made text first).
export function entryPlainText(entry: Entry): string {
  if (!isRun(entry)) return itemPlainText(entry);
  return (entry.items as ThreadItem[]).map(itemPlainText).filter(Boolean).join("\n\n");
}

function itemPlainText(item: ThreadItem): string {
  const parts = (...values: unknown[]) => values.map(valueText).filter(Boolean);
  switch (item.kind) {
    case "reasoning":
      return parts(item.summary, item.content).join("\n\n");
    case "tool":
      return parts(item.title, item.detail, item.output).join("\n\n");
    case "setup":
      return parts(item.text, item.detail).join("\n");
    default:
      return valueText((item as { text?: unknown }).text);
  }
}

// A layout carried from one render to the next: the entries, and at every few items how many entries there
// were, which group was open and which was the last, so that a change near the end of a long thread lays
// out only the items from shortly before the change on. Rules: setup items in a row form a run; between user messages
// (and setup runs) every tool and reasoning item joins one group shown where the first of them stood;
// other items keep their order.
export interface Layout {
  items: ItemSeq;
  entries: Entry[];
  // The entry each item is drawn in (-1: hidden).
  entryOf: number[];
  // After every MARK_EVERY-th item, three numbers: the entry count, the open group's entry (-1: none) and the
  // last group's entry (-1: none). A change lays out again from the mark at or before it: a few items more
  // than the change needs, for a few bytes an item instead of three numbers for each.
  marks: number[];
  // The last group's entry after the last item (-1: none).
  lastGroup: number;
  // Setup steps still loading.
  loadingSteps: number;
  // The first entry that differs from the previous layout's, kept until taken (see takeChangedFrom).
  changedFrom: number;
  // Counts the changes, for what depends on the entries' content.
  version: number;
}

export const emptyLayout = (): Layout => ({
  items: [],
  entries: [],
  entryOf: [],
  marks: [],
  lastGroup: -1,
  loadingSteps: 0,
  changedFrom: 0,
  version: 0,
});

const MARK_EVERY = 32;

const isLoadingStep = (item: ThreadItem) => item.kind === "setup" && item.state === "loading";

function copyRun<T extends GroupRow | SetupRow>(run: T, keep: number): T {
  if (run instanceof GroupRow) {
    const copy = new GroupRow(run.id);
    for (const item of run.items.slice(0, keep)) {
      copy.items.push(item);
      if (item.kind === "tool") copy.toolCount += 1;
      else copy.reasoningCount += 1;
    }
    return copy as T;
  }
  const copy = new SetupRow(run.id);
  copy.items = (run as SetupRow).items.slice(0, keep);
  return copy as T;
}

const sameItems = (a: readonly ThreadItem[], b: readonly ThreadItem[]) => a.length === b.length && a.every((item, index) => item === b[index]);

// Carries `layout` over to `items`, which may differ from its items from index `from` on (see the thread
// layer's firstChangedIndex): the work is that of the items from there and of the runs they join. The
// layout's arrays are changed in place and the same object answered; an entry whose row shows the same
// items as before keeps its identity, so that only changed rows render again.
export function relayout(layout: Layout, items: ItemSeq, from: number): Layout {
  const old = layout.items;
  if (old === items) return layout;
  const { entries, entryOf, marks } = layout;
  const mark = Math.floor(Math.max(0, Math.min(from, old.length, items.length)) / MARK_EVERY);
  from = mark * MARK_EVERY;
  const kept = mark > 0 ? marks[3 * mark - 3] : 0;
  let groupIndex = mark > 0 ? marks[3 * mark - 2] : -1;
  let lastGroup = mark > 0 ? marks[3 * mark - 1] : -1;
  const previous = entries.slice(kept);
  // Runs made before `from` that items from `from` on joined: copied back to their items before it.
  const touched = new Map<number, GroupRow | SetupRow>();
  const dropped = new Map<number, number>();
  for (let index = from; index < old.length; index += 1) {
    if (isLoadingStep(old.at(index)!)) layout.loadingSteps -= 1;
    const entry = entryOf[index];
    if (entry >= 0 && entry < kept) dropped.set(entry, (dropped.get(entry) ?? 0) + 1);
  }
  for (const [entry, count] of dropped) {
    const run = entries[entry] as GroupRow | SetupRow;
    touched.set(entry, run);
    entries[entry] = copyRun(run, run.items.length - count);
  }
  // A run made before `from` that gets new items is copied first: the drawn one is never changed.
  const own = <T extends GroupRow | SetupRow>(index: number): T => {
    if (!touched.has(index)) {
      const run = entries[index] as T;
      touched.set(index, run);
      entries[index] = copyRun(run, run.items.length);
    }
    return entries[index] as T;
  };
  entries.length = kept;
  entryOf.length = from;
  marks.length = 3 * mark;
  for (let index = from; index < items.length; index += 1) {
    const item = items.at(index)!;
    if (isLoadingStep(item)) layout.loadingSteps += 1;
    if (isHidden(item)) {
      entryOf.push(-1);
    } else if (item.kind === "tool" || item.kind === "reasoning") {
      if (groupIndex < 0) {
        groupIndex = lastGroup = entries.length;
        entries.push(new GroupRow(item.id));
      }
      const group = groupIndex < kept ? own<GroupRow>(groupIndex) : (entries[groupIndex] as GroupRow);
      group.items.push(item);
      if (item.kind === "tool") group.toolCount += 1;
      else group.reasoningCount += 1;
      entryOf.push(groupIndex);
    } else if (item.kind === "setup") {
      const last = entries.length - 1;
      if (last >= 0 && entries[last] instanceof SetupRow) {
        (last < kept ? own<SetupRow>(last) : (entries[last] as SetupRow)).items.push(item);
        entryOf.push(last);
      } else {
        const run = new SetupRow(item.id);
        run.items.push(item);
        entryOf.push(entries.length);
        entries.push(run);
      }
      groupIndex = -1;
    } else {
      if (item.kind === "message" && item.role === "user") groupIndex = -1;
      entryOf.push(entries.length);
      entries.push(item);
    }
    if ((index + 1) % MARK_EVERY === 0) marks.push(entries.length, groupIndex, lastGroup);
  }
  layout.lastGroup = lastGroup;
  // Entries that show what they showed before are the entries drawn before.
  let changedFrom = entries.length;
  for (const [index, run] of touched) {
    const now = entries[index] as GroupRow | SetupRow;
    if (sameItems(now.items, run.items)) entries[index] = run;
    else changedFrom = Math.min(changedFrom, index);
  }
  for (let index = kept; index < entries.length; index += 1) {
    const before = previous[index - kept];
    const entry = entries[index];
    if (entry === before) continue;
    if (before && isRun(before) && isRun(entry) && before.type === entry.type && before.id === entry.id && sameItems(before.items, entry.items)) {
      entries[index] = before;
      continue;
    }
    changedFrom = Math.min(changedFrom, index);
  }
  if (entries.length !== kept + previous.length) changedFrom = Math.min(changedFrom, entries.length, kept + previous.length);
  layout.items = items;
  layout.changedFrom = Math.min(layout.changedFrom, changedFrom);
  layout.version += 1;
  return layout;
}

// The first entry changed since this was last asked (the entry count when none), for the list's positions.
export function takeChangedFrom(layout: Layout): number {
  const from = layout.changedFrom;
  layout.changedFrom = layout.entries.length;
  return from;
}

// The entries of `items` laid out at once.
export const layoutEntries = (items: readonly ThreadItem[]): Entry[] => relayout(emptyLayout(), items, 0).entries;

export function groupSummary(group: { toolCount: number; reasoningCount: number }): string {
  const parts: string[] = [];
  if (group.toolCount) parts.push(`${group.toolCount} tool call${group.toolCount === 1 ? "" : "s"}`);
  if (group.reasoningCount) parts.push(`${group.reasoningCount} thinking`);
  return parts.join(", ");
}

export function groupIcons(items: ThreadItem[]): IconKind[] {
  const kinds: IconKind[] = [];
  for (const item of items) {
    const kind = iconKind(item);
    if (!kinds.includes(kind)) kinds.push(kind);
    if (kinds.length === 8) break;
  }
  return kinds;
}

// ---- Arguments of MCP tools ----

export function parseArgs(detail: string | undefined): Json | null {
  if (!detail) return null;
  try {
    const value: unknown = JSON.parse(detail);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

function firstArg(args: Json | null, keys: string[]): string {
  if (!args) return "";
  for (const key of keys) {
    const value = text(args[key]).trim();
    if (value) return value;
  }
  return "";
}

const PATH_KEYS = ["path", "file", "filename", "file_path"];
const TARGET_KEYS = ["path", "file_path", "filepath", "filePath", "file", "filename", "target_file", "targetFile", "target_path", "targetPath", "notebook", "destination", "output_path", "outputPath", "uri", "location"];

function fileUrlPath(value: string): string {
  if (!value.startsWith("file://")) return value;
  try {
    return decodeURIComponent(value.slice("file://".length));
  } catch {
    return value.slice("file://".length);
  }
}

// The file a write or edit tool targets: the arguments, a nested argument object, or the raw text.
export function targetPath(detail: string | undefined): string {
  const args = parseArgs(detail);
  if (args) {
    const direct = firstArg(args, TARGET_KEYS);
    if (direct) return fileUrlPath(direct);
    for (const nested of ["input", "params", "arguments", "args"]) {
      const inner = args[nested];
      const found = isObject(inner) ? firstArg(inner, TARGET_KEYS) : "";
      if (found) return fileUrlPath(found);
    }
    return "";
  }
  for (const key of TARGET_KEYS) {
    const match = new RegExp(`["']?${key}["']?\\s*[:=]\\s*["']([^"']+)["']`).exec(detail ?? "");
    if (match) return fileUrlPath(match[1]);
  }
  return "";
}

// ---- Live labels ----

const capitalised = (name: string) => (name ? name[0].toUpperCase() + name.slice(1) : name);
const OTHER_KEYS = ["path", "file", "filename", "file_path", "command", "pattern", "query", "url", "description", "prompt", "title", "name"];

function withValue(word: string, value: string, n: number): string {
  return value ? `${word} ${shorten(value, n)}` : word;
}

// A file change says it was made only once it was: until then it waits (for approval, or to be applied).
export function editVerb(status: string): string {
  const value = status.toLowerCase();
  if (value === "completed" || value === "") return "Edited";
  if (value === "declined" || value === "rejected") return "Edit declined";
  if (value === "failed") return "Edit failed";
  return "Editing";
}

export function commandOf(item: ToolItem): string {
  return item.title.startsWith("Command: ") ? item.title.slice("Command: ".length) : "";
}

export function liveLabel(item: ToolItem, workspacePath?: string | null): string {
  switch (item.toolType) {
    case "fileChange": {
      const changes = item.changes ?? [];
      const verb = editVerb(item.status);
      if (!changes.length) return `${verb} changes`;
      return `${verb} ${fileName(changes[0].path)}${changes.length > 1 ? ` +${changes.length - 1}` : ""}`;
    }
    case "commandExecution":
      return commandOf(item) ? withValue("Bash", withoutCdPrefix(withoutShellWrapper(commandOf(item))), 72) : "Command";
    case "webSearch":
      return withValue("Searched", item.detail ?? "", 72);
    case "imageView":
      return `Read ${item.detail ? fileName(item.detail) : "image"}`;
    case "mcpToolCall": {
      const name = mcpToolName(item);
      const args = parseArgs(item.detail);
      const lower = name.toLowerCase();
      const kind = iconKindOfName(name);
      if (kind === "bash") return withValue("Bash", withoutCdPrefix(firstArg(args, ["command", "script", "cmd", "bash"])), 72);
      if (kind === "grep") return withValue("Grep", firstArg(args, ["pattern"]), 72);
      if (kind === "glob") return withValue("Glob", firstArg(args, ["pattern"]), 72);
      if (kind === "todo") return "Updating todos";
      if (kind === "task") return withValue("Task", firstArg(args, ["description"]), 64);
      if (kind === "globe") return withValue("Fetch", firstArg(args, ["url"]), 64);
      if (kind === "search") return withValue("Searched", firstArg(args, ["query"]), 72);
      if (kind === "read") return withValue("Read", relativePath(firstArg(args, PATH_KEYS), workspacePath), 72);
      if (lower === "write" || lower === "edit" || lower === "notebookedit") {
        return withValue(lower === "write" ? "Write" : "Edit", relativePath(targetPath(item.detail), workspacePath), 72);
      }
      if (name) return withValue(capitalised(name), firstArg(args, OTHER_KEYS), 72);
      return shorten(item.title, 80) || "Tool";
    }
    default:
      return shorten(item.title, 80) || "Tool";
  }
}

// ---- Rows ----

export type RowDetails =
  | { type: "none" }
  | { type: "changes"; changes: NonNullable<ToolItem["changes"]>; fallback: string }
  | { type: "command"; cwd: string; output: string }
  | { type: "text"; markdown: string }
  | { type: "json"; text: string }
  | { type: "todos"; todos: Todo[] | null; raw: string }
  | { type: "task"; subagent: string; goal: string; instructions: string; raw: string }
  | { type: "collab"; detail: string; output: string };

export interface ToolRow {
  label: string;
  pill: string;
  // A path pill: shown relative, the full path as its tooltip.
  pathChip?: { shown: string; full: string };
  tooltip?: string;
  details: RowDetails;
  // The command row outside a group (drawn as a terminal block).
  command?: { title: string; command: string; canOpen: boolean };
}

export interface Todo {
  text: string;
  status: string;
}

const TODO_STATUS: Record<string, string> = {
  pending: "Pending",
  in_progress: "In progress",
  inprogress: "In progress",
  started: "In progress",
  running: "In progress",
  completed: "Done",
  done: "Done",
  cancelled: "Cancelled",
  canceled: "Cancelled",
};

export function parseTodos(detail: string | undefined): Todo[] | null {
  const args = parseArgs(detail);
  if (!args) return null;
  const list = [args.todos, args.items, args.todo_list, args.tasks].find(Array.isArray) as unknown[] | undefined;
  if (!list) return null;
  return list.filter(isObject).map((entry) => {
    const status = (text(entry.status).trim() || "pending").toLowerCase().replace(/ /g, "_");
    return {
      text: firstArg(entry, ["content", "text", "title", "description", "activeForm"]),
      status: TODO_STATUS[status] ?? status.replace(/_/g, " "),
    };
  });
}

const pretty = (detail: string | undefined): string => {
  const args = parseArgs(detail);
  return args ? JSON.stringify(args, null, 2) : (detail ?? "");
};

function pathChip(path: string, workspacePath: string | null | undefined, n: number) {
  return { shown: shorten(relativePath(path, workspacePath), n), full: path };
}

// "{pattern} · {path}", either alone, else the detail.
function patternAndPath(args: Json | null, patternKeys: string[], pathKeys: string[], detail: string, workspacePath?: string | null): string {
  const pattern = firstArg(args, patternKeys);
  const path = firstArg(args, pathKeys);
  const shownPath = path ? relativePath(path, workspacePath) : "";
  return shorten([pattern, shownPath].filter(Boolean).join(" · ") || detail, 240);
}

// What a tool row shows: its label, pill and what opens under it.
export function toolRow(item: ToolItem, inGroup: boolean, workspacePath?: string | null): ToolRow {
  const none: RowDetails = { type: "none" };
  const detail = item.detail ?? "";
  switch (item.toolType) {
    case "fileChange": {
      const changes = item.changes ?? [];
      const first = changes[0] ? fileName(changes[0].path) : "";
      return {
        label: editVerb(item.status),
        pill: first ? `${first}${changes.length > 1 ? ` +${changes.length - 1}` : ""}` : "",
        details: { type: "changes", changes, fallback: detail },
      };
    }
    case "commandExecution": {
      const raw = commandOf(item);
      const bare = withoutShellWrapper(raw);
      if (!inGroup) {
        return {
          label: "",
          pill: "",
          details: { type: "command", cwd: detail, output: item.output ?? "" },
          command: { title: shorten(withoutCdPrefix(bare) || bare || "Bash", 96), command: bare, canOpen: Boolean(detail || item.output) },
        };
      }
      return { label: "", pill: shorten(bare, 240), details: { type: "command", cwd: detail, output: item.output ?? "" } };
    }
    case "webSearch":
      return { label: "Searched", pill: shorten(detail, 200), details: none };
    case "imageView":
      return { label: "Read", pill: fileName(detail), details: none };
    case "mcpToolCall":
      return withFailure(mcpRow(item, inGroup, workspacePath), item);
    default:
      return { label: "Tool", pill: shorten(item.title, 200), details: { type: "collab", detail, output: item.output ?? "" } };
  }
}

// A tool call that failed, or that the access mode refused, opens on what it answered: the refusal's text.
function withFailure(row: ToolRow, item: ToolItem): ToolRow {
  const output = item.output ?? "";
  if (item.status !== "failed" || !output.trim()) return row;
  if (row.command) return { ...row, details: { type: "command", cwd: "", output }, command: { ...row.command, canOpen: true } };
  if (row.details.type !== "none") return row;
  return { ...row, details: { type: "text", markdown: output } };
}

function mcpRow(item: ToolItem, inGroup: boolean, workspacePath?: string | null): ToolRow {
  const name = mcpToolName(item);
  const lower = name.toLowerCase();
  const detail = item.detail ?? "";
  const args = parseArgs(detail);
  const none: RowDetails = { type: "none" };
  if (!name) {
    // Without a name the output follows the arguments.
    const body = [pretty(detail), item.output ?? ""].filter(Boolean).join("\n\n");
    return { label: "Tool", pill: shorten(item.title, 200), details: body ? { type: "json", text: body } : none };
  }
  if (lower.includes("read")) {
    const path = firstArg(args, PATH_KEYS);
    const plain = ["read", "read_file", "multiread", "file_read"].includes(lower);
    return {
      label: "Read",
      pill: path ? "" : shorten(fileName(detail), 120),
      pathChip: path ? pathChip(path, workspacePath, 200) : undefined,
      details: !plain && path && path !== fileName(path) ? { type: "text", markdown: path } : none,
    };
  }
  if (lower.includes("search")) {
    return { label: "Searched", pill: shorten(firstArg(args, ["query", "pattern", "text"]) || detail, 200), details: none };
  }
  if (lower.includes("bash") || lower.includes("shell")) {
    const command = withoutShellWrapper(firstArg(args, ["command", "script", "cmd", "bash"]));
    if (!inGroup) {
      const title = firstArg(args, ["description", "title", "summary"]) || command;
      const output = item.output ?? "";
      return {
        label: "",
        pill: "",
        details: output ? { type: "command", cwd: "", output } : none,
        command: { title: shorten(title, 96), command, canOpen: Boolean(output) },
      };
    }
    return { label: "", pill: shorten(withoutCdPrefix(command), 240), details: none };
  }
  if (lower === "grep") {
    const pill = patternAndPath(args, ["pattern", "regex", "regexp", "query", "search", "text"], ["path", "file", "filepath", "directory", "dir", "cwd", "root"], detail, workspacePath);
    return { label: "Grep", pill, tooltip: detail, details: none };
  }
  if (lower === "glob") {
    const pill = patternAndPath(
      args,
      ["pattern", "glob", "glob_pattern", "globPattern", "include"],
      ["target_directory", "targetDirectory", "cwd", "root", "directory", "dir", "path"],
      detail,
      workspacePath,
    );
    return { label: "Glob", pill, tooltip: detail, details: none };
  }
  if (TODO_NAMES.has(lower)) {
    const todos = parseTodos(detail);
    const pill = todos ? `${todos.length} item${todos.length === 1 ? "" : "s"}` : shorten(detail, 120) || "—";
    return { label: "Todos", pill, details: { type: "todos", todos, raw: detail } };
  }
  if (lower === "task" || lower === "agent" || lower.includes("agent")) {
    const value =
      firstArg(args, ["description", "title", "name"]) ||
      firstArg(args, ["subagent_type", "type", "agent"]) ||
      shorten(firstArg(args, ["prompt"]), 140) ||
      shorten(detail, 140) ||
      "—";
    const details: RowDetails =
      lower === "task"
        ? {
            type: "task",
            subagent: firstArg(args, ["subagent_type", "subagentType"]),
            goal: firstArg(args, ["description"]),
            instructions: firstArg(args, ["prompt"]),
            raw: pretty(detail),
          }
        : { type: "json", text: pretty(detail) };
    return { label: "", pill: shorten(value, 160), details };
  }
  if (lower === "webfetch" || lower === "web_fetch") {
    return { label: "Fetch", pill: shorten(firstArg(args, ["url", "href"]), 200), details: { type: "json", text: pretty(detail) } };
  }
  if (lower === "write" || lower === "edit" || lower === "notebookedit") {
    const path = targetPath(detail);
    const value = firstArg(args, OTHER_KEYS);
    return {
      label: lower === "write" ? "Write" : "Edit",
      pill: path ? "" : value && value !== name ? value : "—",
      pathChip: path ? pathChip(path, workspacePath, 200) : undefined,
      details: none,
    };
  }
  let value = firstArg(args, OTHER_KEYS) || shorten(detail, 200);
  if (value === name) {
    value =
      shorten(firstArg(args, ["description", "pattern", "command", "path", "file_path", "query", "url", "prompt", "title", "glob", "name"]), 200) ||
      shorten(detail, 160) ||
      "—";
  }
  return { label: capitalised(name), pill: shorten(value, 200), details: detail ? { type: "json", text: pretty(detail) } : none };
}

// ---- Reasoning ----

const plainLine = (line: string) => line.replace(/\[([^\]]*)\]\([^)]*\)/g, "$1").replace(/[`*_~]/g, "");

export function reasoningRow(item: ReasoningItem): { pill: string; details: string } {
  const source = item.summary.trim() ? item.summary : item.content;
  const lines = source.split("\n");
  const firstIndex = lines.findIndex((line) => line.trim());
  if (firstIndex < 0) return { pill: "Reasoning", details: "" };
  const first = plainLine(lines[firstIndex].trim()).trim();
  const pill = first.length > 80 ? `${first.slice(0, 80)}…` : first || "Reasoning";
  const rest = lines.slice(firstIndex + 1).join("\n").trim();
  return { pill, details: rest };
}

// ---- User messages ----

export const IMAGE_TOKEN = /\[IMG:([^\]]*)\]/g;

export function hasImageTokens(text: string): boolean {
  return /\[IMG:[^\]]*\]/.test(text);
}

export function foldsUserMessage(value: string): boolean {
  if (hasImageTokens(value)) return false;
  return carriesReviewComments(value) || value.length >= 600 || value.split("\n").length >= 10;
}

// ---- Status line ----

export function clock(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function tokenCount(total: number): string {
  const compact = (value: number, unit: string) => `${value.toFixed(1).replace(/\.0$/, "")}${unit}`;
  if (total >= 1_000_000) return compact(total / 1_000_000, "M");
  if (total >= 1000) return compact(total / 1000, "k");
  return String(total);
}

// ---- Following new content ----

// Changes when the last item grew in a way the reader should follow.
export function followKey(item: ThreadItem | undefined): string {
  if (!item) return "";
  switch (item.kind) {
    case "message":
      return `${item.id}:${item.text.length}`;
    case "reasoning":
      return `${item.id}:${item.summary.length}:${item.content.length}`;
    case "tool":
      return `${item.id}:${item.status}:${item.output?.length ?? 0}`;
    case "review":
      return `${item.id}:${item.state}`;
    default:
      return item.id;
  }
}

// ---- Work steps ----

export type StepKind =
  | "supervisor-understand"
  | "supervisor-check"
  | "agent-finished"
  | "branch"
  | "session"
  | "plan"
  | "pending"
  | "pr-commit"
  | "pr-push"
  | "pr-update"
  | "pr-details"
  | "pr-create"
  | "plain";

const STEP_PREFIXES: StepKind[] = [
  "supervisor-understand",
  "supervisor-check",
  "agent-finished",
  "branch",
  "session",
  "plan",
  "pending",
  "pr-commit",
  "pr-push",
  "pr-update",
  "pr-details",
  "pr-create",
];

export function stepKind(id: string): StepKind {
  for (const prefix of STEP_PREFIXES) if (id === prefix || id.startsWith(`${prefix}-`)) return prefix;
  if (id.endsWith("-branch") || id.includes("-setup-branch")) return "branch";
  if (id.endsWith("-session") || id.includes("-setup-session")) return "session";
  return "plain";
}

export interface StepView {
  label: string;
  detail: string;
}

// The text of one verification check (a text, or a record naming it).
export function checkText(check: unknown): string {
  if (typeof check === "string") return check;
  if (!isObject(check)) return "";
  return firstArg(check, ["text", "title", "description", "name", "label"]);
}

export function stepView(
  step: { id: string; text: string; state: string; detail?: string; branchName?: string; verificationItems?: unknown[] },
  prNumber?: number | null,
): StepView {
  const kind = stepKind(step.id);
  const loading = step.state === "loading";
  const detail = step.detail ?? "";
  // A failed step says what failed, in its own words.
  if ((kind === "branch" || kind === "session") && step.state === "error") return { label: step.text, detail };
  if (kind === "branch") {
    const fromText = step.text.startsWith("created a branch ") ? step.text.slice("created a branch ".length).trim() : "";
    return { label: loading ? "creating a branch" : "created a branch", detail: step.branchName || fromText };
  }
  if (kind === "session") return { label: loading ? "spawning session" : "spawn session", detail: loading ? "" : detail };
  if (kind === "supervisor-understand") {
    const count = step.verificationItems?.length ?? (Number(detail) || 0);
    return { label: step.text, detail: count ? `${count} verification ${count === 1 ? "check" : "checks"}` : detail };
  }
  if (kind === "pr-create") {
    const trailing = /#(\d+)\s*$/.exec(step.text);
    const number = prNumber ?? (trailing ? Number(trailing[1]) : null);
    if (number) return { label: "opened pull request", detail: `#${number}` };
  }
  return { label: step.text, detail };
}

// ---- Shell colouring of the command row ----

export type ShellTokenType = "command" | "path" | "number" | "flag" | "operator" | "text" | "space";

const OPERATORS = new Set(["|", "||", "&&", ";"]);
const REDIRECTION = /^\d*(?:&>>|&>|>>|>|<<|<)(?:&\d)?$/;

const looksLikePath = (word: string) => word.includes("/") || /^(~|\/|\.\/|\.\.\/)/.test(word);

export function shellTokens(command: string): { text: string; type: ShellTokenType }[] {
  const tokens: { text: string; type: ShellTokenType }[] = [];
  const pattern = /(\s+)|('(?:[^']*)'|"(?:\\.|[^"\\])*")|(\|\||&&|\||;)|([^\s|;&'"]+(?:&\d|&>>?|&)?)/g;
  let expectCommand = true;
  for (const match of command.matchAll(pattern)) {
    const [whole, space, quoted, operator] = match;
    if (space) {
      tokens.push({ text: whole, type: "space" });
    } else if (quoted) {
      tokens.push({ text: whole, type: looksLikePath(quoted.slice(1, -1)) ? "path" : "text" });
      expectCommand = false;
    } else if (operator && OPERATORS.has(operator)) {
      tokens.push({ text: whole, type: "operator" });
      expectCommand = true;
    } else if (REDIRECTION.test(whole)) {
      tokens.push({ text: whole, type: "operator" });
    } else if (expectCommand) {
      tokens.push({ text: whole, type: "command" });
      expectCommand = false;
    } else if (/^-\d+$/.test(whole) || /^\d+$/.test(whole)) {
      tokens.push({ text: whole, type: "number" });
    } else if (/^--?[A-Za-z]\w*(?:-\w+)*(?:=.*)?$/.test(whole)) {
      tokens.push({ text: whole, type: "flag" });
    } else if (looksLikePath(whole)) {
      tokens.push({ text: whole, type: "path" });
    } else {
      tokens.push({ text: whole, type: "text" });
    }
  }
  return tokens;
}
