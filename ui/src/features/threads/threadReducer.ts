// The thread store: one state record for every agent conversation of every workspace, changed only by
// this pure reducer over named actions.
import { ItemList, type ItemSeq } from "./itemList";
import { IdIndex } from "./idIndex";
import { buildUserMessageItem, dropEchoedAssistantMessages, dropEchoedReasoning, type MessageItem, type ThreadItem, type ToolItem } from "./threadItems";

export interface ThreadSummary {
  id: string;
  name: string;
  updatedAt: number;
  inTokens: string | null;
  outTokens: string | null;
  cacheReadTokens: string | null;
  duration: string | null;
}

export interface ThreadStatus {
  isProcessing: boolean;
  hasUnread: boolean;
  isReviewing: boolean;
  processingStartedAt: number | null;
  lastDurationMs: number | null;
  // The agent's latest "retrying" notice (an API error it will retry) while its turn runs.
  retryNotice?: string | null;
}

export interface ApprovalRequest {
  workspace_id: string;
  request_id: number;
  method: string;
  params: Record<string, unknown>;
}

export interface TokenUsageBreakdown {
  totalTokens: number;
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningOutputTokens: number;
}

export interface ThreadTokenUsage {
  total: TokenUsageBreakdown;
  last: TokenUsageBreakdown;
  modelContextWindow: number | null;
}

export interface RateLimitWindow {
  usedPercent: number;
  windowDurationMins: number | null;
  resetsAt: number | null;
}

export interface RateLimitSnapshot {
  primary: RateLimitWindow | null;
  secondary: RateLimitWindow | null;
  credits: { hasCredits: boolean; unlimited: boolean; balance: string | null } | null;
  planType: string | null;
}

export interface PlanStep {
  step: string;
  status: "pending" | "inProgress" | "completed";
}

export interface ThreadPlan {
  turnId: string;
  explanation: string | null;
  steps: PlanStep[];
}

export interface LastAgentMessage {
  text: string;
  timestamp: number;
}

export interface ThreadState {
  activeThreadIdByWorkspace: Record<string, string | null>;
  itemsByThread: Record<string, ItemList>;
  threadsByWorkspace: Record<string, ThreadSummary[]>;
  threadParentById: Record<string, string>;
  threadStatusById: Record<string, ThreadStatus>;
  threadListLoadingByWorkspace: Record<string, boolean>;
  threadListPagingByWorkspace: Record<string, boolean>;
  threadListCursorByWorkspace: Record<string, string | null>;
  activeTurnIdByThread: Record<string, string | null>;
  approvals: ApprovalRequest[];
  tokenUsageByThread: Record<string, ThreadTokenUsage>;
  rateLimitsByWorkspace: Record<string, RateLimitSnapshot>;
  planByThread: Record<string, ThreadPlan | null>;
  lastAgentMessageByThread: Record<string, LastAgentMessage>;
  // Workspaces whose agent session is being started.
  sessionStartingByWorkspace: Record<string, boolean>;
  // The running work step's label per workspace.
  progressTextByWorkspace: Record<string, string>;
  // Approvals that arrived before the event socket last reconnected: their agent may be gone.
  staleApprovalKeys: Record<string, true>;
  // When each pinned thread was pinned, by `threadKey`.
  pinnedAtByKey: Record<string, number>;
  // The agent messages whose text is still streaming in, by thread: drawn as plain text until they complete.
  streamingByThread: Record<string, Record<string, true>>;
}

export const initialThreadState: ThreadState = {
  activeThreadIdByWorkspace: {},
  itemsByThread: {},
  threadsByWorkspace: {},
  threadParentById: {},
  threadStatusById: {},
  threadListLoadingByWorkspace: {},
  threadListPagingByWorkspace: {},
  threadListCursorByWorkspace: {},
  activeTurnIdByThread: {},
  approvals: [],
  tokenUsageByThread: {},
  rateLimitsByWorkspace: {},
  planByThread: {},
  lastAgentMessageByThread: {},
  sessionStartingByWorkspace: {},
  progressTextByWorkspace: {},
  staleApprovalKeys: {},
  pinnedAtByKey: {},
  streamingByThread: {},
};

export interface StoredSession {
  threadId: string;
  title: string | null;
  updatedAt: number;
  inTokens: string | null;
  outTokens: string | null;
  cacheReadTokens: string | null;
  duration: string | null;
  items: ThreadItem[];
}

export type ThreadAction =
  | { type: "setActiveThreadId"; workspaceId: string; threadId: string | null }
  | { type: "ensureThread"; workspaceId: string; threadId: string }
  | { type: "removeThread"; workspaceId: string; threadId: string }
  | { type: "setThreadParent"; threadId: string; parentId: string }
  | { type: "markProcessing"; threadId: string; isProcessing: boolean; timestamp: number }
  | { type: "setActiveTurnId"; threadId: string; turnId: string | null }
  | { type: "markReviewing"; threadId: string; isReviewing: boolean }
  | { type: "markUnread"; threadId: string; hasUnread: boolean }
  | {
      type: "addUserMessage";
      workspaceId: string;
      threadId: string;
      text: string;
      images?: string[];
      messageId?: string;
      hasCustomName: boolean;
      origin?: "supervisor";
    }
  | { type: "addAssistantMessage"; threadId: string; text: string }
  | {
      type: "startWorkTurn";
      workspaceId: string;
      threadId: string;
      threadTitle: string;
      text: string;
      images?: string[];
      messageId?: string;
      hasCustomName: boolean;
    }
  | {
      type: "adoptPendingThread";
      fromWorkspaceId: string;
      pendingThreadId: string;
      toWorkspaceId: string;
      realThreadId: string;
      threadTitle?: string | null;
    }
  | { type: "addErrorMessage"; threadId: string; text: string }
  | { type: "setThreadName"; workspaceId: string; threadId: string; name: string }
  | { type: "appendAgentDelta"; workspaceId: string; threadId: string; itemId: string; delta: string; hasCustomName: boolean }
  | { type: "completeAgentMessage"; workspaceId: string; threadId: string; itemId: string; text: string; hasCustomName: boolean }
  | { type: "upsertItem"; threadId: string; item: ThreadItem }
  | { type: "setThreadItems"; threadId: string; items: ThreadItem[] }
  | { type: "hydrateLocalDbHistory"; workspaceId: string; activeSessionId: string | null; sessions: StoredSession[] }
  | { type: "setLastAgentMessage"; threadId: string; text: string; timestamp: number }
  | { type: "appendReasoningSummary"; threadId: string; itemId: string; delta: string }
  | { type: "appendReasoningContent"; threadId: string; itemId: string; delta: string }
  | { type: "appendToolOutput"; threadId: string; itemId: string; delta: string }
  | { type: "addApproval"; approval: ApprovalRequest }
  | { type: "removeApproval"; workspaceId: string; requestId: number }
  | {
      type: "setThreadSessionStats";
      workspaceId: string;
      threadId: string;
      inTokens: string | null;
      outTokens: string | null;
      cacheReadTokens: string | null;
      duration: string | null;
    }
  | { type: "setThreads"; workspaceId: string; threads: ThreadSummary[] }
  | { type: "setThreadListLoading"; workspaceId: string; isLoading: boolean }
  | { type: "setThreadListPaging"; workspaceId: string; isLoading: boolean }
  | { type: "setThreadListCursor"; workspaceId: string; cursor: string | null }
  | { type: "setThreadTokenUsage"; threadId: string; tokenUsage: ThreadTokenUsage }
  | { type: "setRateLimits"; workspaceId: string; rateLimits: RateLimitSnapshot }
  | { type: "setThreadPlan"; threadId: string; plan: ThreadPlan | null }
  | { type: "setSessionStarting"; workspaceId: string; isStarting: boolean }
  | { type: "setProgressText"; workspaceId: string; text: string | null }
  | { type: "setRetryNotice"; threadId: string; text: string | null }
  | { type: "markApprovalsStale" }
  | { type: "setPins"; pinnedAtByKey: Record<string, number> };

// The clock of item ids and timestamps; tests replace it.
let now = () => Date.now();
export function setReducerClock(clock: () => number) {
  now = clock;
}

export const defaultStatus: ThreadStatus = {
  isProcessing: false,
  hasUnread: false,
  isReviewing: false,
  processingStartedAt: null,
  lastDurationMs: null,
};

export const statusOf = (state: ThreadState, threadId: string): ThreadStatus => state.threadStatusById[threadId] ?? defaultStatus;

export const approvalKey = (request: ApprovalRequest) => `${request.workspace_id}:${request.request_id}`;

export function isDefaultThreadName(name: string): boolean {
  return name.startsWith("Agent ") || /^[0-9a-f]{4,8}$/i.test(name);
}

// Both agent families stream pure deltas: each is appended as it comes. (A completed item still replaces
// the streamed text with its full text.)
export function mergeStreamText(current: string, delta: string): string {
  return current + delta;
}

// ---- item lists ----

function writeOutToolFields(item: ThreadItem): ThreadItem {
  if (item.kind !== "tool") return item;
  // Spread so that the fields are own properties even when absent values stay absent.
  const tool: ToolItem = { ...item };
  if (item.detail !== undefined) tool.detail = item.detail;
  if (item.output !== undefined) tool.output = item.output;
  if (item.changes !== undefined) tool.changes = item.changes;
  return tool;
}

const SUPERVISOR_SETUP_TEXTS = new Set(["follow-up needed", "supervisor prompt"]);

function supervisorOrigin(items: ItemSeq, index: number): ThreadItem {
  const item = items.at(index)!;
  const previous = index > 0 ? items.at(index - 1) : undefined;
  if (item.kind !== "message" || item.role !== "user" || item.origin) return item;
  if (previous?.kind !== "setup" || !SUPERVISOR_SETUP_TEXTS.has(previous.text.trim().toLowerCase())) return item;
  return { ...item, origin: "supervisor" };
}

export function normalizeItems(items: ThreadItem[]): ThreadItem[] {
  const written = items.map(writeOutToolFields);
  return written.map((_, index) => supervisorOrigin(written, index));
}

// What the reducer looks up in an item list on every streamed event: where each id first stands and
// where the first user message stands. Lists made by `placeItem` from one another keep every id (and
// every item's kind and role) at its place, so they share one record: the newest list (`tip`) adds
// what it appends, and an older list, a prefix of it, reads only the places below its own length.
interface ListFacts {
  tip: ItemList;
  firstIndex: IdIndex;
  firstUserMessage: number;
}

const listFacts = new WeakMap<ItemList, ListFacts>();

const isUserMessage = (item: ThreadItem | undefined) => item?.kind === "message" && item.role === "user";

function factsOf(items: ItemList): ListFacts {
  let facts = listFacts.get(items);
  if (!facts) {
    const made: ListFacts = { tip: items, firstIndex: new IdIndex((place) => made.tip.at(place)?.id), firstUserMessage: Infinity };
    facts = made;
    let index = 0;
    for (const item of items) {
      facts.firstIndex.add(item.id, index);
      if (facts.firstUserMessage === Infinity && isUserMessage(item)) facts.firstUserMessage = index;
      index += 1;
    }
    listFacts.set(items, facts);
  }
  return facts;
}

function findIndex(items: ItemList, test: (item: ThreadItem) => boolean): number {
  let index = 0;
  for (const item of items) {
    if (test(item)) return index;
    index += 1;
  }
  return -1;
}

// The place of the first item with this id, or -1.
function firstIndexOf(items: ItemList, id: string): number {
  const index = factsOf(items).firstIndex.get(id);
  if (index === undefined || index >= items.length) return -1;
  return items.at(index)!.id === id ? index : findIndex(items, (item) => item.id === id);
}

// The place of the first item with this id and kind, or -1.
function indexOfKind(items: ItemList, id: string, kind: ThreadItem["kind"]): number {
  const index = firstIndexOf(items, id);
  if (index < 0 || items.at(index)!.kind === kind) return index;
  return findIndex(items, (item) => item.id === id && item.kind === kind);
}

// The first item with this id, found through the list's id index.
export function findItem(items: ItemList | undefined, id: string): ThreadItem | undefined {
  return items ? items.at(firstIndexOf(items, id)) : undefined;
}

const hasUserMessage = (items: ItemList) => factsOf(items).firstUserMessage < items.length;

// Hands the facts of `items` on to `next`, which differs from it only at `index`.
function passFacts(items: ItemList, next: ItemList, index: number) {
  const facts = listFacts.get(items);
  if (!facts || facts.tip !== items) return;
  const item = next.at(index)!;
  if (index < items.length) {
    const old = items.at(index)!;
    if (old.id !== item.id || old.kind !== item.kind || isUserMessage(old) !== isUserMessage(item)) return;
  }
  // The index reads ids from the tip: the newest list holds every id of the older ones at its place.
  facts.tip = next;
  if (index >= items.length) {
    facts.firstIndex.add(item.id, index);
    if (facts.firstUserMessage === Infinity && isUserMessage(item)) facts.firstUserMessage = index;
  }
  listFacts.set(next, facts);
}

// Where each list made by `placeItem` first differs from the list it was made from, so that a view can
// lay out again from there instead of comparing whole lists. A record names the record of its base, not
// the base list itself, so that older lists are not kept alive; a chain longer than MAX_CHAIN is cut,
// and a view that finds no way back to its list compares the lists instead.
interface ListChange {
  base: ListChange | null;
  from: number;
  depth: number;
}
const listChanges = new WeakMap<ItemSeq, ListChange>();
const MAX_CHAIN = 4096;

function noteChange(items: ItemList, next: ItemList, from: number) {
  let base = listChanges.get(items);
  if (!base) {
    base = { base: null, from: 0, depth: 0 };
    listChanges.set(items, base);
  }
  const linked = base.depth < MAX_CHAIN;
  listChanges.set(next, { base: linked ? base : null, from, depth: linked ? base.depth + 1 : 0 });
}

// The first place at which `next` may differ from `previous` (the shorter length when one extends the
// other, and both lengths when they are the same list).
export function firstChangedIndex(previous: ItemSeq, next: ItemSeq): number {
  if (previous === next) return next.length;
  const target = listChanges.get(previous);
  let from = Math.min(previous.length, next.length);
  for (let change: ListChange | null | undefined = listChanges.get(next); change && target; change = change.base) {
    if (change === target) return from;
    from = Math.min(from, change.from);
  }
  let index = 0;
  const shorter = Math.min(previous.length, next.length);
  while (index < shorter && previous.at(index) === next.at(index)) index += 1;
  return index;
}

// The list with one item put at `index` (appended when index is the length), normalised around it.
// The rest of the list was normalised when it was stored, so only the changed item and the one after
// it can change; with the persistent list this keeps a streamed delta from costing a pass over, or a
// copy of, a long transcript.
function placeItem(items: ItemList, index: number, item: ThreadItem): ItemList {
  let next = items.set(index, writeOutToolFields(item));
  const placed = supervisorOrigin(next, index);
  if (placed !== next.at(index)) next = next.set(index, placed);
  if (index + 1 < next.length) {
    const following = supervisorOrigin(next, index + 1);
    if (following !== next.at(index + 1)) next = next.set(index + 1, following);
  }
  passFacts(items, next, index);
  noteChange(items, next, index);
  return next;
}

const isTruncated = (text: string) => {
  const trimmed = text.trimEnd();
  return trimmed.length >= 400 && trimmed.endsWith("...");
};

function betterText(previous: string | undefined, incoming: string | undefined): string | undefined {
  if (incoming === undefined) return previous;
  if (previous === undefined) return incoming;
  const oldCut = isTruncated(previous);
  const newCut = isTruncated(incoming);
  if (oldCut !== newCut) return newCut ? previous : incoming;
  return previous.length > incoming.length ? previous : incoming;
}

function definedFields<T extends object>(item: T): Partial<T> {
  return Object.fromEntries(Object.entries(item).filter(([, value]) => value !== undefined)) as Partial<T>;
}

export function mergeThreadItem(existing: ThreadItem, incoming: ThreadItem): ThreadItem {
  if (existing.kind !== incoming.kind) return incoming;
  if (existing.kind === "tool" && incoming.kind === "tool") {
    const merged: ToolItem = { ...existing, ...definedFields(incoming) };
    const detail = betterText(existing.detail, incoming.detail);
    const output = betterText(existing.output, incoming.output);
    if (detail !== undefined) merged.detail = detail;
    if (output !== undefined) merged.output = output;
    return merged;
  }
  return { ...existing, ...definedFields(incoming) } as ThreadItem;
}

function upsertInList(list: ItemList, incoming: ThreadItem): ItemList {
  let item = incoming;
  if (item.kind === "review") {
    // Reviews are rare: their checks may read the whole list.
    const items = list.toArray();
    const text = item.text.trim();
    const state = item.state;
    const first = items.find((entry) => entry.kind === "review" && entry.state === state && entry.text.trim() === text);
    if (first && first.id !== item.id) return list;
    if (items.some((entry) => entry.id === item.id)) {
      let n = 1;
      while (items.some((entry) => entry.id === `${incoming.id}-${n}`)) n += 1;
      item = { ...item, id: `${incoming.id}-${n}` };
    }
  }
  const index = firstIndexOf(list, item.id);
  if (index < 0) return placeItem(list, list.length, item);
  return placeItem(list, index, mergeThreadItem(list.at(index)!, item));
}

const itemWeight = (item: ThreadItem): number => {
  if (item.kind === "message") return item.text.length;
  if (item.kind === "reasoning") return item.summary.length + item.content.length;
  if (item.kind === "tool") return (item.output?.length ?? 0) + (item.detail?.length ?? 0) + item.title.length;
  return 0;
};
function listSize(items: Iterable<ThreadItem>): number {
  let size = 0;
  for (const item of items) size += 1 + itemWeight(item);
  return size;
}

// Whether the items in memory stay over the stored ones.
export function preferLocalItems(local: ItemList, stored: readonly ThreadItem[], status: ThreadStatus): boolean {
  if (status.isProcessing) return local.length > 0;
  if (local.length === 0) return false;
  if (stored.length === 0 || stored.length < local.length) return true;
  return listSize(local) > listSize(stored);
}

export function newestAssistantText(items: ItemSeq): string | null {
  for (let index = items.length - 1; index >= 0; index -= 1) {
    const item = items.at(index)!;
    if (item.kind === "message" && item.role === "assistant" && item.text.trim()) return item.text;
  }
  return null;
}

// ---- helpers over the maps ----

const without = <T,>(map: Record<string, T>, key: string): Record<string, T> => {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
};

function setItems(state: ThreadState, threadId: string, items: ItemList): ThreadState {
  return { ...state, itemsByThread: { ...state.itemsByThread, [threadId]: items } };
}

// Marks an agent message as streaming, or as done with its text.
function setStreaming(state: ThreadState, threadId: string, itemId: string, streaming: boolean): ThreadState {
  const current = state.streamingByThread[threadId];
  if (Boolean(current?.[itemId]) === streaming) return state;
  const ids = streaming ? { ...current, [itemId]: true as const } : without(current ?? {}, itemId);
  return { ...state, streamingByThread: Object.keys(ids).length ? { ...state.streamingByThread, [threadId]: ids } : without(state.streamingByThread, threadId) };
}

function setStatus(state: ThreadState, threadId: string, change: Partial<ThreadStatus>): ThreadState {
  return { ...state, threadStatusById: { ...state.threadStatusById, [threadId]: { ...statusOf(state, threadId), ...change } } };
}

function updateSummary(
  state: ThreadState,
  workspaceId: string,
  threadId: string,
  change: (summary: ThreadSummary) => ThreadSummary,
  moveToFront = false,
): ThreadState {
  const list = state.threadsByWorkspace[workspaceId] ?? [];
  const index = list.findIndex((summary) => summary.id === threadId);
  if (index < 0) return state;
  const updated = change(list[index]);
  if (updated === list[index] && !moveToFront) return state;
  const rest = list.filter((_, position) => position !== index);
  const next = moveToFront ? [updated, ...rest] : list.map((summary, position) => (position === index ? updated : summary));
  return { ...state, threadsByWorkspace: { ...state.threadsByWorkspace, [workspaceId]: next } };
}

const newSummary = (id: string, name: string): ThreadSummary => ({
  id,
  name,
  updatedAt: now(),
  inTokens: null,
  outTokens: null,
  cacheReadTokens: null,
  duration: null,
});

// Drops everything the store holds for one thread except its summary.
function forgetThread(state: ThreadState, threadId: string): ThreadState {
  return {
    ...state,
    itemsByThread: without(state.itemsByThread, threadId),
    threadStatusById: without(state.threadStatusById, threadId),
    activeTurnIdByThread: without(state.activeTurnIdByThread, threadId),
    planByThread: without(state.planByThread, threadId),
    threadParentById: without(state.threadParentById, threadId),
    streamingByThread: without(state.streamingByThread, threadId),
  };
}

function removeSummary(state: ThreadState, workspaceId: string, threadId: string): ThreadState {
  const list = (state.threadsByWorkspace[workspaceId] ?? []).filter((summary) => summary.id !== threadId);
  const wasActive = state.activeThreadIdByWorkspace[workspaceId] === threadId;
  return {
    ...state,
    threadsByWorkspace: { ...state.threadsByWorkspace, [workspaceId]: list },
    activeThreadIdByWorkspace: wasActive
      ? { ...state.activeThreadIdByWorkspace, [workspaceId]: list[0]?.id ?? null }
      : state.activeThreadIdByWorkspace,
  };
}

// Adds the user message and applies the first-message naming rule; the summary moves to the front.
function addUserMessage(
  state: ThreadState,
  args: { workspaceId: string; threadId: string; text: string; images?: string[]; messageId?: string; hasCustomName: boolean; origin?: "supervisor" },
  title: string | null,
): ThreadState {
  const items = state.itemsByThread[args.threadId] ?? ItemList.empty;
  const hadUserMessage = hasUserMessage(items);
  const message = buildUserMessageItem({ id: args.messageId || `${now()}-user`, text: args.text, images: args.images, origin: args.origin });
  const next = setItems(state, args.threadId, placeItem(items, items.length, message));
  const trimmed = args.text.trim();
  return updateSummary(
    next,
    args.workspaceId,
    args.threadId,
    (summary) => {
      let name = summary.name;
      if (title && title.trim()) name = title.trim();
      else if (!hadUserMessage && trimmed && isDefaultThreadName(summary.name) && !args.hasCustomName && args.origin !== "supervisor")
        name = trimmed;
      return { ...summary, name, updatedAt: now() };
    },
    true,
  );
}

function applyAssistantNaming(state: ThreadState, workspaceId: string, threadId: string, itemId: string, hasCustomName: boolean): ThreadState {
  const list = state.threadsByWorkspace[workspaceId];
  if (!list?.length || hasCustomName) return state;
  // Once the thread has a name of its own (the first answer gives it one), nothing is looked at per event.
  const summary = list.find((thread) => thread.id === threadId);
  if (!summary || !isDefaultThreadName(summary.name)) return state;
  const items = state.itemsByThread[threadId] ?? ItemList.empty;
  if (hasUserMessage(items)) return state;
  const isAnswer = (item: ThreadItem | undefined): item is MessageItem => item?.kind === "message" && item.role === "assistant";
  const named = items.at(indexOfKind(items, itemId, "message"));
  const last = isAnswer(named) ? named : [...items].reverse().find(isAnswer);
  const text = last?.text.trim() ?? "";
  if (!text) return state;
  return updateSummary(state, workspaceId, threadId, (summary) =>
    isDefaultThreadName(summary.name) && summary.name !== text ? { ...summary, name: text } : summary,
  );
}

function appendToField(
  state: ThreadState,
  threadId: string,
  itemId: string,
  field: "summary" | "content",
  delta: string,
): ThreadState {
  const items = state.itemsByThread[threadId] ?? ItemList.empty;
  const index = indexOfKind(items, itemId, "reasoning");
  if (index < 0) {
    const fresh: ThreadItem = { id: itemId, kind: "reasoning", summary: "", content: "" };
    fresh[field] = mergeStreamText("", delta);
    return setItems(state, threadId, placeItem(items, items.length, fresh));
  }
  const existing = items.at(index) as Extract<ThreadItem, { kind: "reasoning" }>;
  return setItems(state, threadId, placeItem(items, index, { ...existing, [field]: mergeStreamText(existing[field], delta) }));
}

function hydrate(state: ThreadState, action: Extract<ThreadAction, { type: "hydrateLocalDbHistory" }>): ThreadState {
  let next = state;
  for (const session of action.sessions) {
    const stored = normalizeItems(dropEchoedAssistantMessages(dropEchoedReasoning(session.items)));
    const local = next.itemsByThread[session.threadId] ?? ItemList.empty;
    const keepLocal = preferLocalItems(local, stored, statusOf(next, session.threadId));
    const kept = keepLocal ? local : stored;
    if (!keepLocal) next = setItems(next, session.threadId, ItemList.from(stored));
    const list = next.threadsByWorkspace[action.workspaceId] ?? [];
    const existing = list.find((summary) => summary.id === session.threadId);
    const title = session.title?.trim() ?? "";
    const summary: ThreadSummary = {
      id: session.threadId,
      name: title || existing?.name || `Agent ${session.threadId.slice(0, 4)}`,
      updatedAt: Math.max(session.updatedAt, existing?.updatedAt ?? 0),
      inTokens: session.inTokens ?? existing?.inTokens ?? null,
      outTokens: session.outTokens ?? existing?.outTokens ?? null,
      cacheReadTokens: session.cacheReadTokens ?? existing?.cacheReadTokens ?? null,
      duration: session.duration ?? existing?.duration ?? null,
    };
    const replaced = existing ? list.map((entry) => (entry.id === session.threadId ? summary : entry)) : [...list, summary];
    next = { ...next, threadsByWorkspace: { ...next.threadsByWorkspace, [action.workspaceId]: replaced } };
    const text = newestAssistantText(kept);
    if (text !== null) {
      const timestamp = keepLocal ? summary.updatedAt : session.updatedAt;
      next = { ...next, lastAgentMessageByThread: { ...next.lastAgentMessageByThread, [session.threadId]: { text, timestamp } } };
    }
  }
  const sorted = [...(next.threadsByWorkspace[action.workspaceId] ?? [])].sort((a, b) => b.updatedAt - a.updatedAt);
  const currentActive = next.activeThreadIdByWorkspace[action.workspaceId];
  const storedActive = action.activeSessionId && sorted.some((summary) => summary.id === action.activeSessionId) ? action.activeSessionId : null;
  return {
    ...next,
    threadsByWorkspace: { ...next.threadsByWorkspace, [action.workspaceId]: sorted },
    activeThreadIdByWorkspace: {
      ...next.activeThreadIdByWorkspace,
      [action.workspaceId]: currentActive ?? storedActive ?? sorted[0]?.id ?? null,
    },
  };
}

// A thread's items: messages, streamed text, reasoning, tool output; the newest answer.
function itemsReducer(state: ThreadState, action: ThreadAction): ThreadState | undefined {
  switch (action.type) {
    case "addUserMessage":
      return addUserMessage(state, action, null);
    case "startWorkTurn":
      return addUserMessage(state, action, action.threadTitle);
    case "addAssistantMessage": {
      const items = state.itemsByThread[action.threadId] ?? ItemList.empty;
      return setItems(state, action.threadId, placeItem(items, items.length, { id: `${now()}-assistant`, kind: "message", role: "assistant", text: action.text }));
    }
    case "addErrorMessage": {
      const items = state.itemsByThread[action.threadId] ?? ItemList.empty;
      return setItems(state, action.threadId, placeItem(items, items.length, { id: `${now()}-error`, kind: "error", text: action.text }));
    }
    case "appendAgentDelta":
    case "completeAgentMessage": {
      // Text arriving means the retried request went through.
      if (state.threadStatusById[action.threadId]?.retryNotice) state = setStatus(state, action.threadId, { retryNotice: null });
      const items = state.itemsByThread[action.threadId] ?? ItemList.empty;
      const index = indexOfKind(items, action.itemId, "message");
      let next: ThreadState;
      if (index < 0) {
        const text = action.type === "appendAgentDelta" ? action.delta : action.text;
        next = setItems(state, action.threadId, placeItem(items, items.length, { id: action.itemId, kind: "message", role: "assistant", text }));
      } else {
        const existing = items.at(index) as MessageItem;
        const text =
          action.type === "appendAgentDelta" ? mergeStreamText(existing.text, action.delta) : action.text || existing.text;
        next = text === existing.text ? state : setItems(state, action.threadId, placeItem(items, index, { ...existing, text }));
      }
      next = setStreaming(next, action.threadId, action.itemId, action.type === "appendAgentDelta");
      return applyAssistantNaming(next, action.workspaceId, action.threadId, action.itemId, action.hasCustomName);
    }
    case "upsertItem": {
      const items = state.itemsByThread[action.threadId] ?? ItemList.empty;
      const next = upsertInList(items, action.item);
      return next === items ? state : setItems(state, action.threadId, next);
    }
    case "setThreadItems":
      return setItems(state, action.threadId, ItemList.from(normalizeItems(action.items)));
    case "setLastAgentMessage": {
      const stored = state.lastAgentMessageByThread[action.threadId];
      if (stored && stored.timestamp >= action.timestamp) return state;
      return {
        ...state,
        lastAgentMessageByThread: { ...state.lastAgentMessageByThread, [action.threadId]: { text: action.text, timestamp: action.timestamp } },
      };
    }
    case "appendReasoningSummary":
      return appendToField(state, action.threadId, action.itemId, "summary", action.delta);
    case "appendReasoningContent":
      return appendToField(state, action.threadId, action.itemId, "content", action.delta);
    case "appendToolOutput": {
      const items = state.itemsByThread[action.threadId] ?? ItemList.empty;
      const index = indexOfKind(items, action.itemId, "tool");
      if (index < 0) return state;
      const tool = items.at(index) as ToolItem;
      return setItems(state, action.threadId, placeItem(items, index, { ...tool, output: mergeStreamText(tool.output ?? "", action.delta) }));
    }
    default:
      return undefined;
  }
}

// The threads of each workspace: which is shown, their summaries, names, parents, statistics and pins.
function threadListReducer(state: ThreadState, action: ThreadAction): ThreadState | undefined {
  switch (action.type) {
    case "setActiveThreadId": {
      const next = { ...state, activeThreadIdByWorkspace: { ...state.activeThreadIdByWorkspace, [action.workspaceId]: action.threadId } };
      return action.threadId ? setStatus(next, action.threadId, { hasUnread: false }) : next;
    }
    case "ensureThread": {
      const list = state.threadsByWorkspace[action.workspaceId] ?? [];
      if (list.some((summary) => summary.id === action.threadId)) return state;
      const hasActive = Boolean(state.activeThreadIdByWorkspace[action.workspaceId]);
      return {
        ...state,
        threadsByWorkspace: { ...state.threadsByWorkspace, [action.workspaceId]: [newSummary(action.threadId, `Agent ${list.length + 1}`), ...list] },
        threadStatusById: { ...state.threadStatusById, [action.threadId]: { ...defaultStatus } },
        activeThreadIdByWorkspace: hasActive
          ? state.activeThreadIdByWorkspace
          : { ...state.activeThreadIdByWorkspace, [action.workspaceId]: action.threadId },
      };
    }
    case "removeThread":
      return forgetThread(removeSummary(state, action.workspaceId, action.threadId), action.threadId);
    case "setThreadParent": {
      const { threadId, parentId } = action;
      if (!parentId || parentId === threadId || state.threadParentById[threadId] === parentId) return state;
      return { ...state, threadParentById: { ...state.threadParentById, [threadId]: parentId } };
    }
    case "adoptPendingThread": {
      const pendingItems = state.itemsByThread[action.pendingThreadId]?.toArray() ?? [];
      const realItems = state.itemsByThread[action.realThreadId]?.toArray() ?? [];
      const pendingSummary = (state.threadsByWorkspace[action.fromWorkspaceId] ?? []).find((summary) => summary.id === action.pendingThreadId);
      let next = setItems(state, action.realThreadId, ItemList.from(normalizeItems([...pendingItems, ...realItems])));
      next = updateSummary(next, action.toWorkspaceId, action.realThreadId, (summary) => ({
        ...summary,
        name: action.threadTitle || pendingSummary?.name || summary.name,
        updatedAt: now(),
      }));
      next = removeSummary(next, action.fromWorkspaceId, action.pendingThreadId);
      next = forgetThread(next, action.pendingThreadId);
      return { ...next, activeThreadIdByWorkspace: { ...next.activeThreadIdByWorkspace, [action.toWorkspaceId]: action.realThreadId } };
    }
    case "setThreadName":
      return updateSummary(state, action.workspaceId, action.threadId, (summary) =>
        summary.name === action.name ? summary : { ...summary, name: action.name },
      );
    case "hydrateLocalDbHistory":
      return hydrate(state, action);
    case "setThreadSessionStats": {
      const stats = { inTokens: action.inTokens, outTokens: action.outTokens, cacheReadTokens: action.cacheReadTokens, duration: action.duration };
      const list = state.threadsByWorkspace[action.workspaceId] ?? [];
      if (!list.some((summary) => summary.id === action.threadId)) {
        const summary = { ...newSummary(action.threadId, `Agent ${action.threadId.slice(0, 4)}`), ...stats };
        return { ...state, threadsByWorkspace: { ...state.threadsByWorkspace, [action.workspaceId]: [...list, summary] } };
      }
      return updateSummary(state, action.workspaceId, action.threadId, (summary) => ({ ...summary, ...stats }));
    }
    case "setThreads": {
      const previous = new Map((state.threadsByWorkspace[action.workspaceId] ?? []).map((summary) => [summary.id, summary]));
      const threads = action.threads.map((summary) => {
        const old = previous.get(summary.id);
        if (!old) return summary;
        return {
          ...summary,
          inTokens: summary.inTokens ?? old.inTokens,
          outTokens: summary.outTokens ?? old.outTokens,
          cacheReadTokens: summary.cacheReadTokens ?? old.cacheReadTokens,
          duration: summary.duration ?? old.duration,
        };
      });
      return { ...state, threadsByWorkspace: { ...state.threadsByWorkspace, [action.workspaceId]: threads } };
    }
    case "setThreadListLoading":
      return { ...state, threadListLoadingByWorkspace: { ...state.threadListLoadingByWorkspace, [action.workspaceId]: action.isLoading } };
    case "setThreadListPaging":
      return { ...state, threadListPagingByWorkspace: { ...state.threadListPagingByWorkspace, [action.workspaceId]: action.isLoading } };
    case "setThreadListCursor":
      return { ...state, threadListCursorByWorkspace: { ...state.threadListCursorByWorkspace, [action.workspaceId]: action.cursor } };
    case "setPins":
      return { ...state, pinnedAtByKey: action.pinnedAtByKey };
    default:
      return undefined;
  }
}

// What each thread and workspace is doing: working, retrying, its turn, reviewing, unread, starting, its progress.
function statusReducer(state: ThreadState, action: ThreadAction): ThreadState | undefined {
  switch (action.type) {
    case "markProcessing": {
      const status = statusOf(state, action.threadId);
      if (action.isProcessing) {
        const startedAt = status.isProcessing && status.processingStartedAt !== null ? status.processingStartedAt : action.timestamp;
        if (status.isProcessing && startedAt === status.processingStartedAt) return state;
        return setStatus(state, action.threadId, { isProcessing: true, processingStartedAt: startedAt });
      }
      const lastDurationMs =
        status.isProcessing && status.processingStartedAt !== null ? Math.max(0, action.timestamp - status.processingStartedAt) : status.lastDurationMs;
      // A turn that ended leaves no message streaming, whether or not its completion came.
      const streaming = without(state.streamingByThread, action.threadId);
      const ended = streaming === state.streamingByThread ? state : { ...state, streamingByThread: streaming };
      if (!status.isProcessing && status.processingStartedAt === null && state.threadStatusById[action.threadId]) return ended;
      return setStatus(ended, action.threadId, { isProcessing: false, processingStartedAt: null, lastDurationMs, retryNotice: null });
    }
    case "setRetryNotice":
      if ((statusOf(state, action.threadId).retryNotice ?? null) === action.text) return state;
      return setStatus(state, action.threadId, { retryNotice: action.text });
    case "setActiveTurnId":
      if (state.activeTurnIdByThread[action.threadId] === action.turnId) return state;
      return { ...state, activeTurnIdByThread: { ...state.activeTurnIdByThread, [action.threadId]: action.turnId } };
    case "markReviewing":
      return setStatus(state, action.threadId, { isReviewing: action.isReviewing });
    case "markUnread":
      if (statusOf(state, action.threadId).hasUnread === action.hasUnread) return state;
      return setStatus(state, action.threadId, { hasUnread: action.hasUnread });
    case "setSessionStarting":
      if (Boolean(state.sessionStartingByWorkspace[action.workspaceId]) === action.isStarting) return state;
      return {
        ...state,
        sessionStartingByWorkspace: action.isStarting
          ? { ...state.sessionStartingByWorkspace, [action.workspaceId]: true }
          : without(state.sessionStartingByWorkspace, action.workspaceId),
      };
    case "setProgressText":
      return {
        ...state,
        progressTextByWorkspace:
          action.text === null
            ? without(state.progressTextByWorkspace, action.workspaceId)
            : { ...state.progressTextByWorkspace, [action.workspaceId]: action.text },
      };
    default:
      return undefined;
  }
}

// What the agents report beside the items: approvals, token usage, rate limits, plans.
function agentStateReducer(state: ThreadState, action: ThreadAction): ThreadState | undefined {
  switch (action.type) {
    case "addApproval": {
      const { workspace_id, request_id } = action.approval;
      if (state.approvals.some((entry) => entry.workspace_id === workspace_id && entry.request_id === request_id)) return state;
      return { ...state, approvals: [...state.approvals, action.approval] };
    }
    case "removeApproval":
      return {
        ...state,
        approvals: state.approvals.filter((entry) => !(entry.workspace_id === action.workspaceId && entry.request_id === action.requestId)),
      };
    case "setThreadTokenUsage":
      return { ...state, tokenUsageByThread: { ...state.tokenUsageByThread, [action.threadId]: action.tokenUsage } };
    case "setRateLimits":
      return { ...state, rateLimitsByWorkspace: { ...state.rateLimitsByWorkspace, [action.workspaceId]: action.rateLimits } };
    case "setThreadPlan":
      return { ...state, planByThread: { ...state.planByThread, [action.threadId]: action.plan } };
    case "markApprovalsStale":
      return { ...state, staleApprovalKeys: Object.fromEntries(state.approvals.map((request) => [approvalKey(request), true as const])) };
    default:
      return undefined;
  }
}

// One change of the thread store's state, by concern; an action that changes nothing answers the same state.
export function threadReducer(state: ThreadState, action: ThreadAction): ThreadState {
  return itemsReducer(state, action) ?? threadListReducer(state, action) ?? statusReducer(state, action) ?? agentStateReducer(state, action) ?? state;
}
