// Reading the agent server's answers (thread and turn ids, request errors, listed threads) and the
// small rules the thread operations apply to them: summary names, review targets, which agent a
// thread and a model belong to.
import type { ReviewTarget } from "../../bridge/commands";
import type { normalizeTokenUsage, TokenTotals } from "./appServerEvents";
import { asText, isObject } from "./threadItems";
import type { ThreadSummary } from "./threadReducer";

type Json = Record<string, unknown>;

// The id under `result.thread` (else `thread`) of an answer; empty when there is none.
export const threadIdOf = (answer: unknown): string => asText(nested(answer, "thread").id);

// The id under `result.turn` (else `turn`) of an answer; empty when there is none.
export const turnIdOf = (answer: unknown): string => asText(nested(answer, "turn").id);

function nested(answer: unknown, key: string): Json {
  const source = isObject(answer) ? answer : {};
  const result = isObject(source.result) ? source.result : {};
  const value = isObject(result[key]) ? result[key] : source[key];
  return isObject(value) ? value : {};
}

// The error text of a JSON-RPC answer, or null when it carries none.
export function requestErrorText(answer: unknown): string | null {
  if (!isObject(answer) || answer.error === undefined || answer.error === null) return null;
  const error = answer.error;
  if (typeof error === "string") return error;
  if (isObject(error) && typeof error.message === "string") return error.message;
  return "Request failed.";
}

// A listed thread's time in milliseconds; seconds are scaled up, and a missing time reads as now.
export function threadTimestampMs(thread: Json, now = Date.now()): number {
  const raw = thread.updatedAt ?? thread.updated_at ?? thread.createdAt ?? thread.created_at;
  const value = typeof raw === "string" ? Number(raw) : raw;
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return now;
  return value < 1_000_000_000_000 ? value * 1000 : value;
}

export const normalizeWorkspacePath = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "");

// One page of "thread/list": the threads whose folder is the workspace's, and the next cursor.
export function listedThreadsOf(answer: unknown, workspacePath: string): { threads: Json[]; cursor: string | null } {
  const source = isObject(answer) ? answer : {};
  const result = isObject(source.result) ? source.result : source;
  const data = Array.isArray(result.data) ? result.data : Array.isArray(result.threads) ? result.threads : [];
  const path = normalizeWorkspacePath(workspacePath);
  return {
    threads: data.filter((thread): thread is Json => isObject(thread) && normalizeWorkspacePath(asText(thread.cwd)) === path),
    cursor: asText(result.nextCursor ?? result.next_cursor ?? result.cursor) || null,
  };
}

// A listed thread's name: the user's own, else its preview cut to 38 characters, else its position.
export function listedThreadName(customName: string | undefined, thread: Json, position: number): string {
  if (customName) return customName;
  const preview = asText(thread.preview).trim();
  if (preview) return preview.length > 38 ? `${preview.slice(0, 38)}…` : preview;
  return `Agent ${position}`;
}

export const listedThreadSummary = (thread: Json, name: string): ThreadSummary => ({
  id: asText(thread.id),
  name,
  updatedAt: threadTimestampMs(thread),
  inTokens: null,
  outTokens: null,
  cacheReadTokens: null,
  duration: null,
});

// "/review", "/review base main", "/review commit abc Title", "/review custom …" or free instructions.
export function parseReviewTarget(text: string): ReviewTarget {
  const rest = text.trim().replace(/^\/review\b/i, "").trim();
  if (!rest) return { type: "uncommittedChanges" };
  const lower = rest.toLowerCase();
  if (lower.startsWith("base ")) return { type: "baseBranch", branch: rest.slice(5).trim() };
  if (lower.startsWith("commit ")) {
    const [sha, ...title] = rest.slice(7).trim().split(/\s+/);
    return title.length ? { type: "commit", sha, title: title.join(" ") } : { type: "commit", sha };
  }
  if (lower.startsWith("custom ")) return { type: "custom", instructions: rest.slice(7).trim() };
  return { type: "custom", instructions: rest };
}

// Claude Code threads have ids starting "claude-"; every other thread is a Codex thread.
export const providerOfThread = (threadId: string) => (threadId.startsWith("claude-") ? "claude" : "codex");

// The model to send with, when it belongs to the thread's agent; null lets the agent choose.
export function modelForProvider(model: string | null, provider: string): string | null {
  if (!model) return null;
  const isClaude = model.startsWith("claude-") || ["opus", "sonnet", "haiku"].includes(model);
  return isClaude === (provider === "claude") ? model : null;
}

export const usageTotals = (usage: ReturnType<typeof normalizeTokenUsage>): TokenTotals => ({
  inputTokens: usage.total.inputTokens,
  outputTokens: usage.total.outputTokens,
  cachedInputTokens: usage.total.cachedInputTokens,
});

// Whether a stored statistic (decimal text) holds a count.
export const isNonZeroStat = (value: string | null) => value !== null && value !== "" && value !== "0" && Number(value) !== 0;

// Claude Code answers a missing login as an ordinary reply ("Not logged in · Please run /login"), which
// names a command no one can run here. The error that explains it instead; null for any other reply.
export const CLAUDE_KEY_MISSING =
  "Claude Code has no API key: set the Anthropic API key in Settings › Local Agents › Claude Code (or ANTHROPIC_API_KEY before starting Korvanth), then send the message again.";

export function claudeLoginErrorFor(reply: string): string | null {
  return /^\s*(?:Not logged in|Invalid API key)\b[^\n]*\/login\s*$/i.test(reply) ? CLAUDE_KEY_MISSING : null;
}
