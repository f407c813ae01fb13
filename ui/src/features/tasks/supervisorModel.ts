// The task supervisor's records and rules: the turn response and its checklist, the merge that keeps the
// user's own checks, the error text of a failed turn, the check marks, the seen pull-request comments and
// which comment authors are trusted to steer the agent.
import { commentBlock, type LineComment } from "../diff";

export interface VerificationItem {
  id: string;
  description: string;
  command: string | null;
  status: string;
  source: string;
  type: string;
  area: string;
}

export interface TurnResponse {
  taskId?: string;
  phase?: string | null;
  status?: string | null;
  promptToClient?: string | null;
  turnCount?: number;
  verificationItems: VerificationItem[];
  action?: string | null;
  [key: string]: unknown;
}

type Json = Record<string, unknown>;

const text = (value: unknown) => (typeof value === "string" ? value.trim() : "");

// A checklist entry as shown: a plain text counts as its description; fields trimmed; entries without a
// description dropped; a blank command is none.
export function normalizeVerificationItems(items: unknown): VerificationItem[] {
  if (!Array.isArray(items)) return [];
  const out: VerificationItem[] = [];
  items.forEach((raw, index) => {
    const item: Json = typeof raw === "string" ? { description: raw } : raw && typeof raw === "object" ? (raw as Json) : {};
    const description = text(item.description);
    if (!description) return;
    out.push({
      id: text(item.id) || `item-${index}`,
      description,
      command: text(item.command) || null,
      status: text(item.status) || "pending",
      source: text(item.source),
      type: text(item.type),
      area: text(item.area),
    });
  });
  return out;
}

// A response as the service answered it, its checklist normalised.
export function readTurnResponse(raw: unknown): TurnResponse {
  const record = raw && typeof raw === "object" ? (raw as Json) : {};
  return { ...record, verificationItems: normalizeVerificationItems(record.verificationItems) } as TurnResponse;
}

// The record a workspace gets when the user adds its first check before the service answered.
export function emptyResponse(taskId?: string): TurnResponse {
  return {
    taskId,
    phase: "analyze",
    status: "in_progress",
    promptToClient: null,
    selectedAspects: [],
    taskType: null,
    turnCount: 0,
    taskObjective: null,
    implementationChecklist: [],
    testChecklist: [],
    verificationItems: [],
    metrics: { serverLlmCalls: 0, serverInputTokens: 0, serverOutputTokens: 0, clientTurns: 0, firstAttemptCorrect: false },
    action: null,
  };
}

// The new response replaces the old one, except that the user's own checks of the old one stay when
// neither their id nor their description (ignoring case) occurs among the new items.
export function mergeChecklist(previous: TurnResponse | null | undefined, next: TurnResponse): TurnResponse {
  const items = next.verificationItems;
  const ids = new Set(items.map((item) => item.id));
  const descriptions = new Set(items.map((item) => item.description.trim().toLowerCase()));
  const kept = (previous?.verificationItems ?? []).filter(
    (item) => item.source === "user" && !ids.has(item.id) && !descriptions.has(item.description.trim().toLowerCase()),
  );
  return { ...next, verificationItems: [...items, ...kept] };
}

export function userItem(description: string, now = Date.now(), random = Math.random): VerificationItem {
  const suffix = Array.from({ length: 6 }, () => Math.floor(random() * 36).toString(36)).join("");
  return { id: `user-${now}-${suffix}`, description: description.trim(), command: null, status: "pending", source: "user", type: "manual", area: "" };
}

export type CheckMark = "passed" | "running" | "failed" | "blocked" | "pending";

export function checkMark(status: string): CheckMark {
  const value = status.trim().toLowerCase();
  if (value === "passed") return "passed";
  if (value === "in_progress" || value === "running" || value === "in progress") return "running";
  if (value === "failed" || value === "error") return "failed";
  if (value === "blocked" || value === "skipped") return "blocked";
  return "pending";
}

// The text of a failed supervisor turn.
export function supervisorErrorText(error: string): string {
  if (!error) return "failed to check for follow-up";
  const start = error.indexOf("{");
  for (let at = start; at >= 0; at = error.indexOf("{", at + 1)) {
    try {
      const parsed = JSON.parse(error.slice(at)) as Json;
      const nested = parsed.error && typeof parsed.error === "object" ? text((parsed.error as Json).message) : "";
      const message = nested || text(parsed.message);
      if (message) return `follow-up check failed: ${message}`;
      break;
    } catch {
      // not the start of the trailing object
    }
  }
  const cut = error.length > 1200 ? `${error.slice(0, 1200)}…` : error;
  return `follow-up check failed: ${cut}`;
}

// The action of a response: "none", "raise_pr" or another value (ignored).
export function actionOf(response: TurnResponse): "none" | "raise_pr" | "unknown" {
  const action = text(response.action).toLowerCase();
  if (!action || action === "none") return "none";
  return action === "raise_pr" ? "raise_pr" : "unknown";
}

// ---- pull-request comments ----

export interface PrComment {
  id: number;
  body: string;
  path?: string;
  line?: number;
  url?: string;
  author?: { login: string } | null;
  authorAssociation?: string;
}

// Authors whose relation to the repository lets them write to it. Anyone else's comment is shown but
// never reaches the agent unless the user sends it.
const WRITE_ACCESS = new Set(["OWNER", "MEMBER", "COLLABORATOR"]);
export const isTrustedComment = (comment: PrComment) => WRITE_ACCESS.has((comment.authorAssociation ?? "").toUpperCase());

export const SEEN_PREFIX = "korvanth:pr-comment-seen:";

export function readSeen(storage: Pick<Storage, "getItem">, workspaceId: string, prNumber: number): Set<number> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(`${SEEN_PREFIX}${workspaceId}:${prNumber}`) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((id): id is number => typeof id === "number" && Number.isFinite(id)) : []);
  } catch {
    return new Set();
  }
}

export function writeSeen(storage: Pick<Storage, "setItem">, workspaceId: string, prNumber: number, seen: Set<number>) {
  try {
    storage.setItem(`${SEEN_PREFIX}${workspaceId}:${prNumber}`, JSON.stringify([...seen]));
  } catch {
    // storage full or refused: the comments come again
  }
}

export const plural = (count: number, one: string, many: string) => (count === 1 ? one : `${count} ${many}`);

// The message that hands review comments to the agent; empty when no comment has a body.
export function commentsMessage(comments: Array<{ path?: string; line?: number; body: string }>): string {
  const lines: LineComment[] = comments.map((comment, index) => ({
    id: `pr-${index}`,
    path: comment.path?.trim() || "PR comment",
    body: comment.body,
    side: "additions",
    lineNumber: comment.line ?? 0,
  }));
  const block = commentBlock(lines);
  return block ? `Please address these new pull request review comments:\n\n${block}` : "";
}
