// What an approval request asks for (its command, or the files it changes), the card the approval bar
// shows for it, remembered command prefixes, and the plan a turn reports.
import type { ApprovalRequest, PlanStep, ThreadPlan } from "./threadReducer";
import { asText, isObject } from "./threadItems";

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

export interface ApprovalCard {
  title: string;
  subtitle?: string;
  detail?: string;
  kind: "command" | "files" | "generic";
  command: { tokens: string[]; preview: string } | null;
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

export function approvalCard(request: ApprovalRequest): ApprovalCard {
  const method = request.method.replace(/^codex\/requestApproval\/?/i, "").replace(/^item\//, "").trim();
  const params = request.params ?? {};
  const command = extractCommand(params);
  if (command) {
    return { title: "Run command", subtitle: "The agent wants to execute a shell command.", detail: command.preview, kind: "command", command };
  }
  const lower = method.toLowerCase();
  if (lower.includes("filechange") || lower.includes("file_change")) {
    const found: string[] = [];
    for (const key of ["changes", "paths", "files", "filePaths", "file_paths"]) collectPaths(params[key], found);
    collectPaths(params, found);
    const paths = [...new Set(found.map((path) => path.trim()).filter(Boolean))].slice(0, 6);
    if (paths.length === 0) return { title: "Edit files", subtitle: "The agent wants to modify project files.", kind: "files", command: null };
    return {
      title: "Edit files",
      subtitle: `${paths.length} ${paths.length === 1 ? "file" : "files"}`,
      detail: paths.join("\n"),
      kind: "files",
      command: null,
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
