// How a cloud run's output becomes transcript pieces: the known tool names with their icon kinds, the detail
// a tool row shows, and the parser of an agent's output text (a JSON message stream, or the terminal output of
// a command-line agent) into text blocks and tool rows.
import { withoutShellWrapper, type IconKind } from "../transcript";

export interface RunTool {
  name: string;
  detail: string;
  kind: IconKind;
}

export type RunSegment = { kind: "text"; text: string } | { kind: "tools"; tools: RunTool[] };

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);

// ---- Tool names and details ----

const KNOWN_TOOLS: Array<[string, IconKind]> = [
  ["Read", "read"],
  ["Write", "write"],
  ["Edit", "write"],
  ["MultiEdit", "write"],
  ["Grep", "grep"],
  ["Glob", "glob"],
  ["Bash", "bash"],
  ["Shell", "bash"],
  ["List", "read"],
  ["LS", "read"],
  ["TodoWrite", "todo"],
  ["WebFetch", "globe"],
  ["WebSearch", "search"],
  ["Task", "tool"],
  ["Agent", "tool"],
  ["ApplyPatch", "write"],
  ["Patch", "write"],
  ["Delete", "tool"],
  ["NotebookEdit", "tool"],
];
const BY_LOWER = new Map(KNOWN_TOOLS.map(([name, kind]) => [name.toLowerCase(), { name, kind }]));
const NAME_PATTERN = KNOWN_TOOLS.map(([name]) => name)
  .sort((a, b) => b.length - a.length)
  .join("|");

// A known tool as listed (whatever its case), or null.
export function knownTool(name: string): { name: string; kind: IconKind } | null {
  return BY_LOWER.get(name.trim().toLowerCase()) ?? null;
}

export function runTool(name: string, detail: string): RunTool {
  const known = knownTool(name);
  return { name: known?.name ?? (name.trim() || "Tool"), detail, kind: known?.kind ?? "tool" };
}

// "bash -lc 'npm test' in /repo" is npm test: the wrapper and the folder it ran in are not the command.
export function unwrapCommand(command: string): string {
  const trimmed = command.trim().replace(/(['"])\s+in\s+\S+$/, "$1");
  return withoutShellWrapper(trimmed).trim();
}

const DETAIL_KEYS: Record<string, string[]> = {
  bash: ["command", "script", "cmd", "bash"],
  shell: ["command", "script", "cmd", "bash"],
  grep: ["pattern", "regex", "query", "text"],
  glob: ["pattern", "glob", "glob_pattern"],
  webfetch: ["url", "href"],
  websearch: ["query", "q"],
  task: ["description", "title", "name", "prompt"],
  agent: ["description", "title", "name", "prompt"],
};
const OTHER_KEYS = ["file_path", "filepath", "filePath", "target_file", "path", "file", "filename", "command", "pattern", "query", "url"];

// What a tool row says: a text input as it is, else the telling member of the input for that tool, else the
// first line of the output.
export function toolDetail(name: string, input: unknown, output: unknown): string {
  if (typeof input === "string" && input.trim()) return input;
  const lower = name.trim().toLowerCase();
  if (isObject(input)) {
    if (lower === "todowrite") return "todos";
    for (const key of DETAIL_KEYS[lower] ?? OTHER_KEYS) {
      const value = input[key];
      if (typeof value !== "string" || !value.trim()) continue;
      return lower === "bash" || lower === "shell" ? unwrapCommand(value) : value.trim();
    }
  }
  const first = typeof output === "string" ? (output.split("\n")[0] ?? "") : "";
  return first.length > 80 ? `${first.slice(0, 80)}…` : first;
}

// ---- Building a turn ----

export const squeeze = (text: string) => text.replace(/\n{3,}/g, "\n\n").trim();

// Text and tool rows in the order they came: text after tools ends their group, tools after text start one.
export class SegmentBuilder {
  readonly segments: RunSegment[] = [];
  private pending = "";

  addText(text: string): void {
    this.pending += text;
  }

  // Ends the pending text as a block of its own (dropped when empty, or when `unlessRepeated` and it says what
  // the block before it said).
  flushText(unlessRepeated = false): void {
    const text = squeeze(this.pending);
    this.pending = "";
    if (!text) return;
    const last = [...this.segments].reverse().find((segment) => segment.kind === "text");
    if (unlessRepeated && last?.kind === "text" && last.text === text) return;
    this.segments.push({ kind: "text", text });
  }

  addTool(tool: RunTool): void {
    this.flushText();
    const last = this.segments.at(-1);
    if (last?.kind === "tools") last.tools.push(tool);
    else this.segments.push({ kind: "tools", tools: [tool] });
  }

  // The tool group still open: the last segment, while no text followed it.
  openGroup(): RunTool[] | null {
    const last = this.segments.at(-1);
    return last?.kind === "tools" ? last.tools : null;
  }

  hasText(): boolean {
    return this.segments.some((segment) => segment.kind === "text");
  }

  pendingText(): string {
    return this.pending;
  }

  done(): RunSegment[] {
    this.flushText();
    return this.segments;
  }
}

// A turn's pieces with all its tool rows in one group, placed where its first group was.
export function mergeToolGroups(segments: RunSegment[]): RunSegment[] {
  const merged: RunSegment[] = [];
  let group: RunTool[] | null = null;
  for (const segment of segments) {
    if (segment.kind === "text") merged.push(segment);
    else if (group) group.push(...segment.tools);
    else {
      group = [...segment.tools];
      merged.push({ kind: "tools", tools: group });
    }
  }
  return merged;
}

// ---- Parsing output text ----

const STREAM_TYPES = new Set(["assistant", "user", "system", "result", "stream_event", "progress"]);

function jsonObject(line: string): Json | null {
  try {
    const value: unknown = JSON.parse(line);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

// The messages of a JSON message stream, or null when the text is not one.
function streamMessages(text: string): Json[] | null {
  const objects = text
    .split("\n")
    .filter((line) => line.trimStart().startsWith("{"))
    .map(jsonObject)
    .filter((value): value is Json => value !== null);
  const isMessage = (value: Json) => typeof value.type === "string" && STREAM_TYPES.has(value.type);
  if (objects.length > 0) return objects.filter(isMessage).length * 2 >= objects.length ? objects : null;
  const whole = jsonObject(text.trim());
  return whole && isMessage(whole) ? [whole] : null;
}

function parseStream(messages: Json[]): RunSegment[] {
  const builder = new SegmentBuilder();
  const seen = new Set<string>();
  for (const message of messages) {
    if (message.type === "result") {
      if (!builder.hasText() && !builder.pendingText().trim() && typeof message.result === "string") builder.addText(message.result);
      continue;
    }
    if (message.type !== "assistant") continue;
    const content = isObject(message.message) ? message.message.content : null;
    if (!Array.isArray(content)) continue;
    for (const block of content) {
      if (!isObject(block)) continue;
      if (block.type === "text" && typeof block.text === "string" && block.text.trim()) {
        builder.addText(builder.pendingText() ? `\n\n${block.text}` : block.text);
      } else if (block.type === "tool_use") {
        const id = typeof block.id === "string" ? block.id : "";
        if (id && seen.has(id)) continue;
        if (id) seen.add(id);
        const name = typeof block.name === "string" ? block.name : "";
        builder.flushText(true);
        builder.addTool(runTool(name, toolDetail(name, block.input, null)));
      }
    }
  }
  return builder.done();
}

const ESCAPES = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007]*(\u0007|\u001b\\)|\u001b[@-Z\\-_]/g;
const BULLET = "[●⏺•✱✶*%]";
// A tool marker inside a line: white space, a bullet, white space and a known tool name.
const INLINE_MARKER = new RegExp(`\\s(?=${BULLET}\\s+(?:${NAME_PATTERN})\\b)`, "gi");
const COUNT = String.raw`\d+\s+(?:matches|match|files|file|lines|line)\b`;
// A tool segment that ends with a count, and what follows it.
const COUNT_THEN_MORE = new RegExp(`^(\\s*(?:${BULLET}\\s+)?(?:${NAME_PATTERN})\\b.*?${COUNT}(?:\\s+removed)?\\)?)\\s+(?!removed\\b)(\\S.*)$`, "i");
const LEAD = new RegExp(`^\\s*(?:(${BULLET}|[│┃|])\\s*)?`);

// Terminal lines as text: escapes gone, each line only what stood after its last carriage return, and lines
// split before a tool marker and after the count that ends a tool segment.
function outputLines(text: string): string[] {
  const lines: string[] = [];
  for (const raw of text.replace(ESCAPES, "").split("\n")) {
    const line = raw.replace(/\r+$/, "");
    const visible = line.slice(line.lastIndexOf("\r") + 1).trimEnd();
    for (const piece of visible.split(INLINE_MARKER)) {
      let rest = piece;
      for (let match = COUNT_THEN_MORE.exec(rest); match; match = COUNT_THEN_MORE.exec(rest)) {
        lines.push(match[1]);
        rest = match[2];
      }
      lines.push(rest);
    }
  }
  return lines;
}

const MODE_WORDS = new Set(["user", "thinking", "exec", "codex", "assistant", "tokens", "mcp"]);
const HEADER = /^(?:workdir|model|provider|approval|sandbox|reasoning effort|reasoning summaries|session id|tokens used|mcp servers?)\s*:/i;
// "Reading additional input from stdin..." is what `codex exec` prints first when its input is not a terminal.
const FIXED_LINES = ["Reading additional input from stdin", "Repository is already cloned", "Do NOT commit, push, or open a PR", "Stop when the instruction is complete", "OpenAI Codex", "Claude Code"];

function isDecoration(line: string): boolean {
  const trimmed = line.trim();
  if (!trimmed) return false;
  if (/^[\u2500-\u257f\s]+$/.test(trimmed)) return true;
  if (/^[\u2800-\u28ff·✢✳✶✻✽\s]+$/.test(trimmed)) return true;
  if (/^>?\s*(?:build|plan)\s*·/i.test(trimmed)) return true;
  if (HEADER.test(trimmed)) return true;
  if (FIXED_LINES.some((start) => trimmed.startsWith(start))) return true;
  return /^-{3,}$/.test(trimmed);
}

// Where inside quotes the telling argument of a parenthesised call stands.
const QUOTED_ARG = /(?:file_path|path|command|pattern|query|url)\s*[:=]\s*(["'])(.*?)\1/;

// A line that names a tool call, as a row; `bulleted` lets "Name detail" count (without a bullet that is
// prose: "Read the docs first" is a sentence, not a call).
function toolLine(line: string, bulleted: boolean): { tool: RunTool; exec: boolean } | null {
  const call = new RegExp(`^(${NAME_PATTERN})\\((.*)\\)\\s*(.*)$`, "i").exec(line);
  if (call && (!call[3] || new RegExp(COUNT, "i").test(call[3]))) {
    const args = call[2].trim();
    const quoted = QUOTED_ARG.exec(args);
    const detail = quoted ? quoted[2] : args.replace(/^(["'])(.*)\1$/, "$2");
    return { tool: runTool(call[1], knownTool(call[1])?.kind === "bash" ? unwrapCommand(detail) : detail), exec: false };
  }
  const exec = /^exec\s+(.+)$/.exec(line);
  if (exec) return { tool: runTool("Bash", unwrapCommand(exec[1])), exec: true };
  if (!bulleted) return null;
  const named = new RegExp(`^(${NAME_PATTERN})\\s+(.+)$`, "i").exec(line);
  if (!named) return null;
  const detail = named[2].replace(new RegExp(`\\s*\\(?(?:${COUNT}|\\d+\\s+lines?\\s+removed)\\)?\\s*$`, "i"), "").trim();
  return { tool: runTool(named[1], detail), exec: false };
}

type Mode = "none" | "user" | "thinking" | "exec-command" | "exec-output" | "tool-output" | "token-count";

function parsePlain(text: string): RunSegment[] {
  const builder = new SegmentBuilder();
  let mode: Mode = "none";
  const addTool = (found: { tool: RunTool; exec: boolean }) => {
    builder.addTool(found.tool);
    mode = found.exec ? "exec-output" : "tool-output";
  };
  for (const line of outputLines(text)) {
    const lead = LEAD.exec(line)!;
    const bulleted = Boolean(lead[1]) && !/[│┃|]/.test(lead[1]);
    const body = line.slice(lead[0].length).trim();
    const word = body.toLowerCase();
    // `codex exec` ends with "tokens used", the count on the next line, and its last message printed again.
    if (word === "tokens used") {
      builder.flushText();
      mode = "token-count";
      continue;
    }
    if (mode === "token-count") {
      if (!body) continue;
      mode = "none";
      if (/^[\d,.]+$/.test(body)) continue;
    }
    if (MODE_WORDS.has(word)) {
      if (word === "exec") {
        builder.flushText();
        mode = "exec-command";
      } else if (word === "codex" || word === "assistant") mode = "none";
      else if (word === "user" || word === "thinking") mode = word;
      continue;
    }
    if (isDecoration(body)) continue;
    if (/^[⎿└]/.test(body)) {
      if (mode === "none") mode = "tool-output";
      continue;
    }
    if (mode === "exec-command") {
      if (!body) continue;
      const found = toolLine(body, bulleted);
      addTool(found ?? { tool: runTool("Bash", unwrapCommand(body)), exec: true });
      mode = "exec-output";
      continue;
    }
    const found = body ? toolLine(body, bulleted) : null;
    if (found) {
      addTool(found);
      continue;
    }
    if (mode === "user" || mode === "thinking" || mode === "exec-output") continue;
    if (mode === "tool-output") {
      if (!line.trim() || /^\s/.test(line)) continue;
      mode = "none";
    }
    builder.addText(`${line.replace(/^\s*[●⏺✱✶]\s+/, "")}\n`);
  }
  builder.flushText(true);
  return builder.done();
}

// An agent's output text as text blocks and tool rows.
export function parseAgentOutput(text: string): RunSegment[] {
  const messages = streamMessages(text);
  return messages ? parseStream(messages) : parsePlain(text);
}
