// Turns each "app-server-event" into a call of one named handler. Keys of `params` are read in
// camelCase first, then in snake_case; identifiers are turned into text.
import { useEffect } from "react";
import { subscribeAppServerEvents } from "../../bridge/events";
import type { AppServerEvent } from "../../bridge/types";
import type { ApprovalRequest, RateLimitSnapshot, RateLimitWindow, ThreadTokenUsage, TokenUsageBreakdown } from "./threadReducer";
import { asText, isObject } from "./threadItems";

type Json = Record<string, unknown>;

export interface AppServerEventHandlers {
  onAppServerEvent?: (event: AppServerEvent) => void;
  onWorkspaceConnected?: (workspaceId: string) => void;
  onApprovalRequest?: (request: ApprovalRequest) => void;
  onAgentMessageDelta?: (event: { workspaceId: string; threadId: string; itemId: string; delta: string }) => void;
  onAgentMessageCompleted?: (event: { workspaceId: string; threadId: string; itemId: string; text: string }) => void;
  onAgentMessageSegmentCompleted?: (event: { workspaceId: string; threadId: string; itemId: string; text: string }) => void;
  onItemStarted?: (workspaceId: string, threadId: string, item: Json) => void;
  onItemCompleted?: (workspaceId: string, threadId: string, item: Json) => void;
  onReasoningSummaryDelta?: (workspaceId: string, threadId: string, itemId: string, delta: string) => void;
  onReasoningTextDelta?: (workspaceId: string, threadId: string, itemId: string, delta: string) => void;
  onCommandOutputDelta?: (workspaceId: string, threadId: string, itemId: string, delta: string) => void;
  onFileChangeOutputDelta?: (workspaceId: string, threadId: string, itemId: string, delta: string) => void;
  onTerminalInteraction?: (workspaceId: string, threadId: string, itemId: string, stdin: string) => void;
  onTurnStarted?: (workspaceId: string, threadId: string, turnId: string) => void;
  onTurnCompleted?: (workspaceId: string, threadId: string, turnId: string) => void;
  onTurnError?: (workspaceId: string, threadId: string, turnId: string, error: { message: string; willRetry: boolean }) => void;
  onTurnPlanUpdated?: (workspaceId: string, threadId: string, turnId: string, plan: { explanation: unknown; plan: unknown }) => void;
  onTurnDiffUpdated?: (workspaceId: string, threadId: string, diff: string) => void;
  onThreadTokenUsageUpdated?: (workspaceId: string, threadId: string, tokenUsage: Json) => void;
  onAccountRateLimitsUpdated?: (workspaceId: string, rateLimits: Json) => void;
}

const SNAKE: Record<string, string> = {
  threadId: "thread_id",
  turnId: "turn_id",
  itemId: "item_id",
  willRetry: "will_retry",
  tokenUsage: "token_usage",
  rateLimits: "rate_limits",
};

// A key in camelCase, else its snake_case form.
export function read(params: Json, key: string): unknown {
  const value = params[key];
  if (value !== undefined && value !== null) return value;
  const snake = SNAKE[key] ?? key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
  return params[snake];
}
const text = (params: Json, key: string) => asText(read(params, key));

function turnIds(params: Json): { threadId: string; turnId: string } {
  const turn = isObject(params.turn) ? params.turn : {};
  return {
    threadId: text(params, "threadId") || text(turn, "threadId"),
    turnId: asText(turn.id) || text(params, "turnId"),
  };
}

export function routeAppServerEvent(event: AppServerEvent, handlers: AppServerEventHandlers): void {
  handlers.onAppServerEvent?.(event);
  const workspaceId = asText(event.workspace_id);
  const message = isObject(event.message) ? event.message : {};
  const method = asText(message.method);
  const params = isObject(message.params) ? message.params : {};

  if (method === "codex/connected" || method === "claude/connected") {
    handlers.onWorkspaceConnected?.(workspaceId);
    return;
  }
  if (method.includes("requestApproval")) {
    if (typeof message.id === "number") {
      handlers.onApprovalRequest?.({ workspace_id: workspaceId, request_id: message.id, method, params });
    }
    return;
  }
  const threadId = text(params, "threadId");
  const itemId = text(params, "itemId");
  const delta = asText(params.delta);
  const withDelta = (handler?: (w: string, t: string, i: string, d: string) => void) => {
    if (threadId && itemId && delta) handler?.(workspaceId, threadId, itemId, delta);
  };
  switch (method) {
    case "item/agentMessage/delta":
      if (threadId && itemId && delta) handlers.onAgentMessageDelta?.({ workspaceId, threadId, itemId, delta });
      return;
    case "turn/started":
    case "turn/completed": {
      const ids = turnIds(params);
      if (!ids.threadId) return;
      (method === "turn/started" ? handlers.onTurnStarted : handlers.onTurnCompleted)?.(workspaceId, ids.threadId, ids.turnId);
      return;
    }
    case "error": {
      if (!threadId) return;
      const error = isObject(params.error) ? params.error : {};
      handlers.onTurnError?.(workspaceId, threadId, text(params, "turnId"), {
        message: asText(error.message),
        willRetry: Boolean(read(params, "willRetry")),
      });
      return;
    }
    case "turn/plan/updated":
      if (threadId) handlers.onTurnPlanUpdated?.(workspaceId, threadId, text(params, "turnId"), { explanation: params.explanation, plan: params.plan });
      return;
    case "turn/diff/updated": {
      const diff = asText(params.diff);
      if (threadId && diff) handlers.onTurnDiffUpdated?.(workspaceId, threadId, diff);
      return;
    }
    case "thread/tokenUsage/updated": {
      const usage = read(params, "tokenUsage");
      if (threadId && isObject(usage)) handlers.onThreadTokenUsageUpdated?.(workspaceId, threadId, usage);
      return;
    }
    case "account/rateLimits/updated": {
      const limits = read(params, "rateLimits");
      if (isObject(limits)) handlers.onAccountRateLimitsUpdated?.(workspaceId, limits);
      return;
    }
    case "item/completed":
    case "item/started": {
      const item = params.item;
      if (!threadId || !isObject(item)) return;
      if (method === "item/started") {
        handlers.onItemStarted?.(workspaceId, threadId, item);
        return;
      }
      handlers.onItemCompleted?.(workspaceId, threadId, item);
      const id = asText(item.id);
      if (item.type === "agentMessage" && id) {
        const completed = { workspaceId, threadId, itemId: id, text: asText(item.text ?? item.content) };
        if (item.segment) handlers.onAgentMessageSegmentCompleted?.(completed);
        else handlers.onAgentMessageCompleted?.(completed);
      }
      return;
    }
    case "item/reasoning/summaryTextDelta":
      return withDelta(handlers.onReasoningSummaryDelta);
    case "item/reasoning/textDelta":
      return withDelta(handlers.onReasoningTextDelta);
    case "item/commandExecution/outputDelta":
      return withDelta(handlers.onCommandOutputDelta);
    case "item/fileChange/outputDelta":
      return withDelta(handlers.onFileChangeOutputDelta);
    case "item/commandExecution/terminalInteraction":
      if (threadId && itemId) handlers.onTerminalInteraction?.(workspaceId, threadId, itemId, asText(params.stdin));
      return;
    default:
  }
}

// Several handler sets over one routing of each event: each handler call goes to every set that has that
// handler, in the order the sets joined. The thread layer's own set is the first and stays.
export interface AppServerEventRouter {
  route(event: AppServerEvent): void;
  // Adds a set; the answer removes it.
  join(handlers: AppServerEventHandlers): () => void;
}

export function createEventRouter(first: AppServerEventHandlers): AppServerEventRouter {
  let sets: AppServerEventHandlers[] = [first];
  let combined = first;
  return {
    route: (event) => routeAppServerEvent(event, combined),
    join(handlers) {
      sets = [...sets, handlers];
      combined = combineHandlers(sets);
      return () => {
        sets = sets.filter((set) => set !== handlers);
        combined = combineHandlers(sets);
      };
    },
  };
}

type AnyHandler = (...args: unknown[]) => void;

function combineHandlers(sets: AppServerEventHandlers[]): AppServerEventHandlers {
  const combined: Record<string, AnyHandler> = {};
  for (const set of sets) {
    for (const [name, handler] of Object.entries(set) as [string, AnyHandler | undefined][]) {
      if (typeof handler !== "function") continue;
      const before = combined[name];
      combined[name] = before
        ? (...args) => {
            // A set that throws does not keep the event from the next one.
            try {
              before(...args);
            } finally {
              handler(...args);
            }
          }
        : handler;
    }
  }
  return combined as AppServerEventHandlers;
}

// The page's one subscription to the agents' events, routed once per event, while mounted.
export function useEventRouter(router: AppServerEventRouter): void {
  useEffect(() => subscribeAppServerEvents(router.route), [router]);
}

// ---- conversions of reported figures ----

function finiteNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim()) {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

function breakdown(value: unknown): TokenUsageBreakdown {
  const source = isObject(value) ? value : {};
  const get = (key: string) => finiteNumber(read(source, key)) ?? 0;
  return {
    totalTokens: get("totalTokens"),
    inputTokens: get("inputTokens"),
    cachedInputTokens: get("cachedInputTokens"),
    outputTokens: get("outputTokens"),
    reasoningOutputTokens: get("reasoningOutputTokens"),
  };
}

export function normalizeTokenUsage(raw: Json): ThreadTokenUsage {
  return { total: breakdown(raw.total), last: breakdown(raw.last), modelContextWindow: finiteNumber(read(raw, "modelContextWindow")) };
}

function rateWindow(value: unknown): RateLimitWindow | null {
  if (!isObject(value)) return null;
  return {
    usedPercent: finiteNumber(read(value, "usedPercent")) ?? 0,
    windowDurationMins: finiteNumber(read(value, "windowDurationMins")),
    resetsAt: finiteNumber(read(value, "resetsAt")),
  };
}

export function normalizeRateLimits(raw: Json): RateLimitSnapshot {
  const credits = isObject(raw.credits) ? raw.credits : null;
  const planType = read(raw, "planType");
  return {
    primary: rateWindow(raw.primary),
    secondary: rateWindow(raw.secondary),
    credits: credits && {
      hasCredits: Boolean(read(credits, "hasCredits")),
      unlimited: Boolean(credits.unlimited),
      balance: typeof credits.balance === "string" ? credits.balance : null,
    },
    planType: typeof planType === "string" ? planType : null,
  };
}

// ---- token accounting: running totals into additions to the stored statistics ----

export interface TokenTotals {
  inputTokens: number;
  outputTokens: number;
  cachedInputTokens: number;
}

export const ZERO_TOTALS: TokenTotals = { inputTokens: 0, outputTokens: 0, cachedInputTokens: 0 };
const KEYS = ["inputTokens", "outputTokens", "cachedInputTokens"] as const;

export interface TokenAccountingStep {
  lastSeen: TokenTotals;
  baseline: TokenTotals | null;
  record: Partial<TokenTotals> | null; // what to add to the stored statistics
}

// One report of running totals for a thread. `hasStoredTokens`: the thread's summary already holds a
// non-zero token statistic.
export function accountTokens(args: {
  totals: TokenTotals;
  lastSeen: TokenTotals | undefined;
  baseline: TokenTotals | undefined;
  statsLoaded: boolean;
  hasStoredTokens: boolean;
}): TokenAccountingStep {
  const previous = args.lastSeen ?? ZERO_TOTALS;
  const { totals } = args;
  const keep = { lastSeen: totals, baseline: args.baseline ?? null, record: null };
  if (KEYS.some((key) => totals[key] < previous[key])) return keep;
  if (!args.statsLoaded) return keep;
  let baseline = args.baseline;
  if (!baseline) {
    if (args.hasStoredTokens) {
      const firstNonZero = KEYS.every((key) => previous[key] === 0) && KEYS.some((key) => totals[key] > 0);
      if (firstNonZero) return { lastSeen: totals, baseline: totals, record: null };
      baseline = previous;
    } else baseline = ZERO_TOTALS;
  }
  if (KEYS.every((key) => baseline[key] >= totals[key])) return { lastSeen: totals, baseline, record: null };
  const record: Partial<TokenTotals> = {};
  for (const key of KEYS) if (totals[key] - baseline[key] > 0) record[key] = totals[key] - baseline[key];
  return { lastSeen: totals, baseline: totals, record };
}
