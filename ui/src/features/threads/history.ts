// Stored thread history: item envelopes to and from thread items, and the sessions of a branch's
// history as the thread store hydrates them.
import type { ItemEnvelope } from "../../bridge/types";
import type { StoredSession } from "./threadReducer";
import { normalizeItems } from "./threadReducer";
import { asText, dropEchoedAssistantMessages, dropEchoedReasoning, isObject, valueText, type ThreadItem } from "./threadItems";

// Threads that exist only in the page (an error shown before a thread started, a new task's
// placeholder) are never written.
export const isPageOnlyThread = (threadId: string) => !threadId || threadId.startsWith("temp-") || threadId.startsWith("pending-");

// The items a save writes, in their stored order: a thread's items less the text the agent repeated.
export const itemsToSave = (items: readonly ThreadItem[]): ThreadItem[] => dropEchoedAssistantMessages(dropEchoedReasoning(items));

export const envelopeOf = (item: ThreadItem, sortIndex: number): ItemEnvelope => ({ sortIndex, itemId: item.id, kind: item.kind, payloadJson: item });

export const toEnvelopes = (items: readonly ThreadItem[]): ItemEnvelope[] => itemsToSave(items).map(envelopeOf);

// What a save sends after one that succeeded: the envelopes of the saved items that are not the very object
// stored at their position then (the store replaces an item that changes, never edits it), with both
// lengths; null when nothing changed. Items that went away show as a shorter count. Only the changed items
// get an envelope: a save of a long thread that changed at its end makes a few objects, not one per item.
export function changedEnvelopes(saved: readonly ThreadItem[], stored: readonly unknown[]) {
  const items: ItemEnvelope[] = [];
  saved.forEach((item, index) => {
    if (index >= stored.length || item !== stored[index]) items.push(envelopeOf(item, index));
  });
  if (items.length === 0 && saved.length === stored.length) return null;
  return { items, count: saved.length, storedCount: stored.length };
}

function parseObject(value: unknown): Record<string, unknown> | null {
  if (isObject(value)) return value;
  if (typeof value !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(value);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

// A message whose text is itself the JSON of a message item shows that item's text and role.
function unwrapNested(item: ThreadItem): ThreadItem {
  if (item.kind !== "message") return item;
  let message = item;
  for (let round = 0; round < 8; round += 1) {
    const trimmed = message.text.trim();
    if (!trimmed.startsWith("{")) break;
    const inner = parseObject(trimmed);
    if (!inner || inner.kind !== "message" || typeof inner.text !== "string") break;
    const role = inner.role === "user" || inner.role === "assistant" ? inner.role : message.role;
    message = { ...message, text: inner.text, role };
  }
  return message;
}

// The kinds whose text reading a thread works on (trimming, comparing): a text that is not a string would break
// the whole thread's history. Other fields are only drawn, and a row that cannot be drawn shows its text alone.
const TEXT_KINDS = new Set(["message", "review", "setup", "error"]);

// A stored item (a damaged or foreign row) whose text is not a string shows its value as text.
function withStringText(payload: Record<string, unknown>): Record<string, unknown> {
  if (!TEXT_KINDS.has(payload.kind as string) || typeof payload.text === "string") return payload;
  return { ...payload, text: valueText(payload.text) };
}

export function itemsFromHistoryRows(rows: unknown): ThreadItem[] {
  const items: ThreadItem[] = [];
  for (const row of Array.isArray(rows) ? rows : []) {
    if (!isObject(row)) continue;
    const payload = parseObject(row.payloadJson);
    if (payload && typeof payload.kind === "string" && typeof payload.id === "string") {
      items.push(unwrapNested(withStringText(payload) as unknown as ThreadItem));
      continue;
    }
    const raw = row.payloadJson;
    items.push(
      unwrapNested({
        id: asText(row.itemId) || `row-${asText(row.sortIndex)}`,
        kind: "message",
        role: "assistant",
        text: typeof raw === "string" ? raw : (JSON.stringify(raw) ?? ""),
      }),
    );
  }
  return normalizeItems(dropEchoedAssistantMessages(dropEchoedReasoning(items)));
}

// "YYYY-MM-DD HH:MM:SS" (or with "T") in UTC; anything else is now.
export function historyTimestamp(value: unknown, now = Date.now()): number {
  const match = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(asText(value));
  if (!match) return now;
  const [, year, month, day, hours, minutes, seconds] = match.map(Number);
  const time = Date.UTC(year, month - 1, day, hours, minutes, seconds);
  return Number.isFinite(time) ? time : now;
}

const statText = (value: unknown): string | null =>
  typeof value === "string" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : null;

// The stored sessions' records (those with an id) and the branch's active session.
function storedSessionRecords(answer: unknown): { activeSessionId: string | null; records: Record<string, unknown>[] } {
  const history = isObject(answer) ? answer : {};
  const branch = isObject(history.branch) ? history.branch : {};
  const records = (Array.isArray(history.sessions) ? history.sessions : []).filter((entry): entry is Record<string, unknown> => isObject(entry) && Boolean(asText(entry.id)));
  return { activeSessionId: asText(branch.activeSessionId).trim() || null, records };
}

// The ids of the stored sessions, without reading their items.
export function sessionIdsFromBranchHistory(answer: unknown): { activeSessionId: string | null; ids: string[] } {
  const { activeSessionId, records } = storedSessionRecords(answer);
  return { activeSessionId, ids: records.map((entry) => asText(entry.id)) };
}

export function sessionsFromBranchHistory(answer: unknown): { activeSessionId: string | null; sessions: StoredSession[] } {
  const { activeSessionId, records } = storedSessionRecords(answer);
  const sessions: StoredSession[] = [];
  for (const entry of records) {
    sessions.push({
      threadId: asText(entry.id),
      title: typeof entry.title === "string" ? entry.title : null,
      updatedAt: historyTimestamp(entry.updatedAt),
      inTokens: statText(entry.inTokens),
      outTokens: statText(entry.outTokens),
      cacheReadTokens: statText(entry.cacheReadTokens),
      duration: statText(entry.duration),
      items: itemsFromHistoryRows(entry.messages),
    });
  }
  return { activeSessionId, sessions };
}
