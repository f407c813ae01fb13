// What an approval request asks for (its command, or the files it changes), the card the approval bar
// shows for it, remembered command prefixes, and the plan a turn reports.
import type { ApprovalRequest, PlanStep, ThreadPlan } from "./threadReducer";
import { asText, isObject, type FileChange } from "./threadItems";

// Splits a command line like a shell: whitespace separates, quotes group, a backslash escapes.
export function shellSplit(line: string): string[] {
  const tokens: string[] = [];
  let current = "";
  let hasToken = false;
  let quote: '"' | "'" | null = null;
  for (let index = 0; index < line.length; index += 1) {
    const char = line[index];
    if (char === "\\" && quote !== "'" && index + 1 < line.length) {
      current += line[(index += 1)];
      hasToken = true;
    } else if (quote) {
      if (char === quote) quote = null;
      else current += char;
    } else if (char === '"' || char === "'") {
      quote = char;
      hasToken = true;
    } else if (/\s/.test(char)) {
      if (hasToken) tokens.push(current);
      current = "";
      hasToken = false;
    } else {
      current += char;
      hasToken = true;
    }
  }
  if (hasToken) tokens.push(current);
  return tokens;
}

const COMMAND_KEYS = ["argv", "args", "command", "cmd", "exec", "shellCommand", "script", "proposedExecPolicyAmendment", "proposed_exec_policy_amendment"];

function commandFrom(value: unknown, depth = 0): string[] {
  if (depth > 8) return [];
  if (Array.isArray(value)) {
    if (!value.every((entry) => typeof entry === "string")) return [];
    return value.map((entry) => entry.trim()).filter(Boolean);
  }
  if (typeof value === "string") return shellSplit(value).map((token) => token.trim()).filter(Boolean);
  if (!isObject(value)) return [];
  for (const key of COMMAND_KEYS) {
    const found = commandFrom(value[key], depth + 1);
    if (found.length) return found;
  }
  for (const [key, entry] of Object.entries(value)) {
    const lower = key.toLowerCase();
    if (!lower.includes("execpolicy") && !lower.includes("exec_policy")) continue;
    const found = commandFrom(entry, depth + 1);
    if (found.length) return found;
  }
  return [];
}

export function extractCommand(params: Record<string, unknown>): { tokens: string[]; preview: string } | null {
  const tokens = commandFrom(params);
  if (tokens.length === 0) return null;
  return { tokens, preview: tokens.map((token) => (token.includes(" ") ? JSON.stringify(token) : token)).join(" ") };
}

export function matchesPrefix(command: string[], prefix: string[]): boolean {
  return prefix.length > 0 && prefix.length <= command.length && prefix.every((token, index) => command[index] === token);
}

export interface FileCount {
  path: string;
  added: number;
  removed: number;
}

export interface ApprovalCard {
  title: string;
  subtitle?: string;
  detail?: string;
  kind: "command" | "files" | "generic";
  command: { tokens: string[]; preview: string } | null;
  files?: FileCount[];
}

// A token as a POSIX shell reads it back: bare when it holds nothing the shell treats specially, else in
// single quotes.
function shellQuote(token: string): string {
  if (token !== "" && /^[A-Za-z0-9_@%+=:,./-]+$/.test(token)) return token;
  return `'${token.replace(/'/g, `'\\''`)}'`;
}

const SHELLS = new Set(["sh", "bash", "zsh", "dash"]);

// The command as the shell will run it: a command line the agent gave as text stays as it is (line breaks and
// quotes included); an argument list is joined the way a shell reads it, and a shell's own `-c` script is
// shown as that script.
export function commandText(params: Record<string, unknown>): string | null {
  const given = params.command ?? params.cmd;
  if (typeof given === "string" && given.trim()) return given;
  const tokens = Array.isArray(given) && given.every((entry) => typeof entry === "string") ? (given as string[]) : extractCommand(params)?.tokens;
  if (!tokens?.length) return null;
  const shell = tokens[0].split("/").pop() ?? "";
  if (tokens.length === 3 && SHELLS.has(shell) && /^-l?c$/.test(tokens[1])) return tokens[2];
  return tokens.map(shellQuote).join(" ");
}

// Lines added and removed by a change's diff (a unified diff, or plain "+" and "-" lines). A file added or
// deleted may come as its whole text instead (no diff headers): each of its lines is added or removed.
export function diffCounts(diff: string | undefined, kind?: string): { added: number; removed: number } {
  const text = diff ?? "";
  if ((kind === "add" || kind === "delete") && text && !/^(@@|\+\+\+ |--- )/m.test(text)) {
    const lines = text.replace(/\n$/, "").split("\n").length;
    return kind === "add" ? { added: lines, removed: 0 } : { added: 0, removed: lines };
  }
  let added = 0;
  let removed = 0;
  for (const line of (diff ?? "").split("\n")) {
    if (line.startsWith("+++") || line.startsWith("---")) continue;
    if (line.startsWith("+")) added += 1;
    else if (line.startsWith("-")) removed += 1;
  }
  return { added, removed };
}

function collectPaths(value: unknown, out: string[], depth = 0) {
  if (depth > 8) return;
  if (typeof value === "string") {
    if (value.includes("/") || value.includes(".")) out.push(value);
  } else if (Array.isArray(value)) {
    for (const entry of value) collectPaths(entry, out, depth + 1);
  } else if (isObject(value)) {
    for (const key of ["path", "file"]) if (typeof value[key] === "string") collectPaths(value[key], out, depth + 1);
    for (const [key, entry] of Object.entries(value)) if (key !== "path" && key !== "file") collectPaths(entry, out, depth + 1);
  }
}

const readable = (name: string) => name.replace(/([a-z])([A-Z])/g, "$1 $2").replace(/_/g, " ");
const capitalised = (text: string) => text.replace(/\b\w/g, (letter) => letter.toUpperCase());
const HIDDEN_KEYS = new Set(["threadid", "thread_id", "turnid", "turn_id", "startedatms", "started_at_ms", "itemid", "item_id"]);

function shownValue(value: unknown): string | null {
  if (value === null || value === undefined || value === "" || value === "None") return null;
  if (Array.isArray(value)) {
    if (value.length === 0) return null;
    if (value.every((entry) => ["string", "number", "boolean"].includes(typeof entry))) return value.join(", ");
    return JSON.stringify(value, null, 2);
  }
  if (isObject(value)) return JSON.stringify(value, null, 2);
  return String(value);
}

// `itemChanges`: the changes of the item the request is about, as the thread has them.
export function approvalCard(request: ApprovalRequest, itemChanges?: FileChange[]): ApprovalCard {
  const method = request.method.replace(/^codex\/requestApproval\/?/i, "").replace(/^item\//, "").trim();
  const params = request.params ?? {};
  const command = extractCommand(params);
  if (command) {
    const reason = asText(params.reason).trim();
    return { title: "Run command", subtitle: reason || "The agent wants to execute a shell command.", detail: commandText(params) ?? command.preview, kind: "command", command };
  }
  const lower = method.toLowerCase();
  if (lower.includes("filechange") || lower.includes("file_change")) {
    // The files and their diffs: in the request (Claude), else in the item the request is about (Codex).
    const listed = Array.isArray(params.changes) ? params.changes.filter(isObject) : [];
    const changes: FileChange[] = listed.length > 0 ? listed.map((entry) => ({ path: asText(entry.path), diff: asText(entry.diff) })) : (itemChanges ?? []);
    let files = changes.filter((change) => change.path.trim()).map((change) => ({ path: change.path.trim(), ...diffCounts(change.diff, change.kind) }));
    if (files.length === 0) {
      const found: string[] = [];
      for (const key of ["paths", "files", "filePaths", "file_paths"]) collectPaths(params[key], found);
      files = [...new Set(found.map((path) => path.trim()).filter(Boolean))].map((path) => ({ path, added: 0, removed: 0 }));
    }
    const reason = asText(params.reason).trim();
    if (files.length === 0) return { title: "Edit files", subtitle: reason || "The agent wants to modify project files.", kind: "files", command: null };
    return {
      title: files.length === 1 ? "Edit 1 file" : `Edit ${files.length} files`,
      subtitle: reason || undefined,
      kind: "files",
      command: null,
      files,
    };
  }
  if (lower.includes("exec") || lower.includes("command")) {
    return { title: "Run command", subtitle: "Review before allowing execution.", kind: "command", command: null };
  }
  const last = method.split("/").pop() ?? "";
  const title = capitalised(readable(last)) || "Agent action";
  const entries: Array<[string, string]> = [];
  for (const [key, value] of Object.entries(params)) {
    if (HIDDEN_KEYS.has(key.toLowerCase())) continue;
    const shown = shownValue(value);
    if (shown !== null) entries.push([readable(key), shown]);
    if (entries.length === 4) break;
  }
  const detail = entries.length === 1 ? entries[0][1] : entries.map(([key, value]) => `${key}: ${value}`).join("\n");
  return { title, detail: detail || undefined, kind: "generic", command: null };
}

export function normalizePlan(turnId: string, explanation: unknown, plan: unknown): ThreadPlan | null {
  const steps: PlanStep[] = [];
  for (const entry of Array.isArray(plan) ? plan : []) {
    if (!isObject(entry)) continue;
    const step = asText(entry.step);
    if (!step) continue;
    const status = asText(entry.status).toLowerCase().replace(/[_\-\s]/g, "");
    steps.push({ step, status: status === "inprogress" ? "inProgress" : status === "completed" ? "completed" : "pending" });
  }
  const text = asText(explanation).trim() || null;
  if (steps.length === 0 && !text) return null;
  return { turnId, explanation: text, steps };
}
