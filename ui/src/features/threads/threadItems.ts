// The transcript's item model, the conversion of the agent server's item objects into items, the
// user message with its image tokens, and the two passes that drop text the agent repeated.

export interface FileChange {
  path: string;
  kind?: string;
  diff?: string;
}

export type ThreadItem =
  | { id: string; kind: "message"; role: "user" | "assistant"; text: string; origin?: "supervisor" }
  | { id: string; kind: "reasoning"; summary: string; content: string }
  | {
      id: string;
      kind: "tool";
      toolType: string;
      title: string;
      detail?: string;
      status: string;
      output?: string;
      changes?: FileChange[];
    }
  | { id: string; kind: "review"; state: "started" | "completed"; text: string }
  | { id: string; kind: "setup"; text: string; state: string; detail?: string; verificationItems?: unknown[] }
  | { id: string; kind: "error"; text: string };

export type MessageItem = Extract<ThreadItem, { kind: "message" }>;
export type ToolItem = Extract<ThreadItem, { kind: "tool" }>;
export type ReasoningItem = Extract<ThreadItem, { kind: "reasoning" }>;

type Json = Record<string, unknown>;

export const isObject = (value: unknown): value is Json =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export const asText = (value: unknown): string =>
  typeof value === "string" ? value : typeof value === "number" || typeof value === "boolean" ? String(value) : "";

// A text as it is, any other present value as JSON (as String() gives it when JSON cannot).
export function valueText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// A text, or a list of texts joined by line breaks.
const joinedText = (value: unknown, separator = "\n"): string =>
  Array.isArray(value) ? value.map(asText).join(separator) : asText(value);

// Receivers of a collaboration call: each key may hold a text or a list of texts.
export function collabReceivers(item: Json): string[] {
  const out: string[] = [];
  for (const key of ["receiverThreadId", "receiver_thread_id", "receiverThreadIds", "receiver_thread_ids", "newThreadId", "new_thread_id"]) {
    const value = item[key];
    for (const entry of Array.isArray(value) ? value : [value]) {
      const text = asText(entry).trim();
      if (text) out.push(text);
    }
  }
  return out;
}

export function collabSender(item: Json): string {
  return asText(item.senderThreadId ?? item.sender_thread_id).trim();
}

// What the Codex CLI prints when its Linux sandbox cannot start (no user namespaces in a container or chroot,
// or its helper missing): the command never ran, whatever its exit code says.
const SANDBOX_FAILURES = [/^bwrap: /m, /error building bubblewrap command/];

export function isSandboxFailure(output: string): boolean {
  return SANDBOX_FAILURES.some((pattern) => pattern.test(output));
}

export const SANDBOX_FAILURE_ROW = "Not run: the agent's sandbox could not start on this machine.";
export const SANDBOX_FAILURE_NOTICE =
  "The agent cannot sandbox commands on this machine, so they do not run. Choose full access for this workspace to run them without the sandbox.";

export function threadItemFromAgentItem(item: unknown): ThreadItem | null {
  if (!isObject(item)) return null;
  const type = asText(item.type);
  const id = asText(item.id);
  if (!type || !id) return null;
  const status = asText(item.status);
  switch (type) {
    case "agentMessage":
      return { id, kind: "message", role: "assistant", text: asText(item.text ?? item.content) };
    case "reasoning":
      return { id, kind: "reasoning", summary: joinedText(item.summary), content: joinedText(item.content) };
    case "commandExecution": {
      const command = joinedText(item.command, " ");
      const output = asText(item.aggregatedOutput ?? item.aggregated_output);
      const unsandboxable = status !== "inProgress" && isSandboxFailure(output);
      return {
        id,
        kind: "tool",
        toolType: type,
        title: command ? `Command: ${command}` : "Command",
        detail: asText(item.cwd),
        status: unsandboxable ? "failed" : status,
        output: unsandboxable ? `${SANDBOX_FAILURE_ROW}\n${output}` : output,
      };
    }
    case "fileChange": {
      const changes: FileChange[] = [];
      for (const entry of Array.isArray(item.changes) ? item.changes : []) {
        if (!isObject(entry) || !asText(entry.path)) continue;
        const rawKind = isObject(entry.kind) ? entry.kind.type : entry.kind;
        const change: FileChange = { path: asText(entry.path) };
        if (asText(rawKind)) change.kind = asText(rawKind).toLowerCase();
        if (typeof entry.diff === "string") change.diff = entry.diff;
        changes.push(change);
      }
      const detail = changes
        .map((change) =>
          !change.kind ? change.path : change.kind === "add" ? `A ${change.path}` : change.kind === "delete" ? `D ${change.path}` : `M ${change.path}`,
        )
        .join(", ");
      return {
        id,
        kind: "tool",
        toolType: type,
        title: "File changes",
        detail: detail || "Pending changes",
        status,
        output: changes.map((change) => change.diff ?? "").filter(Boolean).join("\n\n"),
        changes,
      };
    }
    case "mcpToolCall": {
      const tool = asText(item.tool);
      return {
        id,
        kind: "tool",
        toolType: type,
        title: `Tool: ${asText(item.server)}${tool ? ` / ${tool}` : ""}`,
        detail: item.arguments === undefined ? "" : JSON.stringify(item.arguments, null, 2),
        status,
        output: valueText(item.result) || valueText(item.error),
      };
    }
    case "collabToolCall":
    case "collabAgentToolCall": {
      const tool = asText(item.tool);
      const sender = collabSender(item);
      const receivers = collabReceivers(item);
      const detail = [sender ? `From ${sender}` : "", receivers.length ? `→ ${receivers.join(", ")}` : ""].filter(Boolean).join(" ");
      const states = item.agentStatus ?? item.agentsStates ?? item.agents_states;
      const stateLines: string[] = [];
      if (isObject(states)) {
        for (const [agent, state] of Object.entries(states)) {
          const text = isObject(state) ? asText(state.status) : asText(state);
          stateLines.push(text ? `${agent}: ${text}` : agent);
        }
      }
      return {
        id,
        kind: "tool",
        toolType: "collabToolCall",
        title: tool ? `Collab: ${tool}` : "Collab tool call",
        detail,
        status,
        output: [asText(item.prompt), stateLines.join("\n")].filter(Boolean).join("\n\n"),
      };
    }
    case "webSearch":
      return { id, kind: "tool", toolType: type, title: "Web search", detail: asText(item.query), status: "", output: "" };
    case "imageView":
      return { id, kind: "tool", toolType: type, title: "Image view", detail: asText(item.path), status: "", output: "" };
    case "enteredReviewMode":
    case "exitedReviewMode":
      return { id, kind: "review", state: type === "enteredReviewMode" ? "started" : "completed", text: asText(item.review) };
    default:
      return null;
  }
}

// Image paths become "[IMG:name]" tokens in front of the text.
export function buildUserMessageItem(args: { id: string; text: string; images?: string[]; origin?: "supervisor" }): MessageItem {
  const tokens = (args.images ?? []).map((path) => {
    const name = (path.split("/").pop() ?? "").replace(/[?#].*$/, "");
    return `[IMG:${name || "image"}]`;
  });
  const text = [...tokens, args.text.trim()].filter(Boolean).join(" ") || "[message]";
  const item: MessageItem = { id: args.id, kind: "message", role: "user", text };
  if (args.origin) item.origin = args.origin;
  return item;
}

const reasoningText = (item: ReasoningItem) => `${item.summary}\n${item.content}`.trim();
const squeezed = (text: string) => text.replace(/\s+/g, " ").trim();

export function dropEchoedReasoning(items: readonly ThreadItem[]): ThreadItem[] {
  return items.map((item, index) => {
    const next = items[index + 1];
    if (item.kind !== "reasoning" || next?.kind !== "message" || next.role !== "assistant" || !next.text.trim()) return item;
    const joined = reasoningText(item);
    let echoed = joined !== "" && next.text.startsWith(joined);
    if (!echoed && item.content && !item.summary) {
      const firstLine = item.content.split("\n")[0].trim();
      echoed = firstLine.length >= 8 && next.text.startsWith(firstLine);
    }
    return echoed ? { ...item, summary: "", content: "" } : item;
  });
}

// The first character that is not white space ("" for none).
const firstVisible = (text: string) => /\S/.exec(text)?.[0] ?? "";

function similar(reasoning: string, message: string): boolean {
  // Texts that start differently cannot be equal once squeezed; most pairs end here, unsqueezed.
  if (firstVisible(reasoning) === firstVisible(message)) {
    const a = squeezed(reasoning);
    if (a !== "" && a === squeezed(message)) return true;
  }
  if (message.length >= 40 && reasoning.startsWith(message)) return true;
  return reasoning.length >= 40 && message.startsWith(reasoning) && message.length - reasoning.length <= 24;
}

export function dropEchoedAssistantMessages(items: readonly ThreadItem[]): ThreadItem[] {
  const kept: ThreadItem[] = [];
  for (const item of items) {
    if (item.kind === "message" && item.role === "assistant" && item.text.trim()) {
      let echo = false;
      for (let index = kept.length - 1; index >= 0; index -= 1) {
        const previous = kept[index];
        if (previous.kind === "message") break;
        if (previous.kind === "reasoning") {
          echo = similar(reasoningText(previous), item.text);
          break;
        }
      }
      if (echo) continue;
    }
    kept.push(item);
  }
  return kept;
}
