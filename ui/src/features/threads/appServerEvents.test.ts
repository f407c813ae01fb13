import { describe, expect, it, vi } from "vitest";
import { accountTokens, createEventRouter, normalizeRateLimits, normalizeTokenUsage, routeAppServerEvent, type AppServerEventHandlers } from "./appServerEvents";

// Every handler recorded under its name, with its arguments.
function recorder() {
  const calls: Array<[string, unknown[]]> = [];
  const handlers = new Proxy({} as Record<string, unknown>, {
    get: (_, name: string) => (...args: unknown[]) => calls.push([name, args]),
  }) as AppServerEventHandlers;
  return { calls, handlers };
}
const route = (message: unknown) => {
  const { calls, handlers } = recorder();
  routeAppServerEvent({ workspace_id: "w", message } as never, handlers);
  return calls.filter(([name]) => name !== "onAppServerEvent");
};

describe("routing", () => {
  it.each<[string, unknown, Array<[string, unknown[]]>]>([
    ["connected", { method: "claude/connected", params: {} }, [["onWorkspaceConnected", ["w"]]]],
    [
      "a delta with snake_case ids",
      { method: "item/agentMessage/delta", params: { thread_id: "t", item_id: "i", delta: "x" } },
      [["onAgentMessageDelta", [{ workspaceId: "w", threadId: "t", itemId: "i", delta: "x" }]]],
    ],
    ["a delta without text", { method: "item/agentMessage/delta", params: { threadId: "t", itemId: "i", delta: "" } }, []],
    ["turn/started with ids inside turn", { method: "turn/started", params: { turn: { id: "u", threadId: "t" } } }, [["onTurnStarted", ["w", "t", "u"]]]],
    ["turn/completed without a thread", { method: "turn/completed", params: { turn: { id: "u" } } }, []],
    [
      "an approval with a numeric id",
      { id: 4, method: "item/commandExecution/requestApproval", params: { command: "ls" } },
      [["onApprovalRequest", [{ workspace_id: "w", request_id: 4, method: "item/commandExecution/requestApproval", params: { command: "ls" } }]]],
    ],
    ["an approval with a text id", { id: "4", method: "item/commandExecution/requestApproval", params: {} }, []],
    [
      "an error that will retry",
      { method: "error", params: { threadId: "t", turnId: "u", error: { message: "m" }, will_retry: true } },
      [["onTurnError", ["w", "t", "u", { message: "m", willRetry: true }]]],
    ],
    [
      "a completed message segment",
      { method: "item/completed", params: { threadId: "t", item: { type: "agentMessage", id: "a", content: "seg", segment: true } } },
      [
        ["onItemCompleted", ["w", "t", { type: "agentMessage", id: "a", content: "seg", segment: true }]],
        ["onAgentMessageSegmentCompleted", [{ workspaceId: "w", threadId: "t", itemId: "a", text: "seg" }]],
      ],
    ],
    [
      "terminal input",
      { method: "item/commandExecution/terminalInteraction", params: { threadId: "t", itemId: "c", stdin: "y\r\n" } },
      [["onTerminalInteraction", ["w", "t", "c", "y\r\n"]]],
    ],
    ["token usage", { method: "thread/tokenUsage/updated", params: { threadId: "t", token_usage: { total: {} } } }, [["onThreadTokenUsageUpdated", ["w", "t", { total: {} }]]]],
    ["stderr", { method: "codex/stderr", params: { message: "x" } }, []],
  ])("%s", (_, message, expected) => expect(route(message)).toEqual(expected));

  it("hands every event to onAppServerEvent first", () => {
    const onAppServerEvent = vi.fn();
    routeAppServerEvent({ workspace_id: "w", message: { method: "codex/parseError", params: {} } }, { onAppServerEvent });
    expect(onAppServerEvent).toHaveBeenCalledOnce();
  });
});

describe("one routing for several handler sets", () => {
  const delta = { workspace_id: "w", message: { method: "item/agentMessage/delta", params: { threadId: "t", itemId: "i", delta: "x" } } };

  it("reads each event once and hands each call to every set that joined, until it leaves", () => {
    let reads = 0;
    const counted = new Proxy(delta.message.params, {
      get: (target, key) => {
        if (key === "delta") reads += 1;
        return target[key as keyof typeof target];
      },
    });
    const order: string[] = [];
    const router = createEventRouter({ onAgentMessageDelta: () => order.push("threads") });
    const leave = router.join({ onAgentMessageDelta: () => order.push("sounds"), onTurnStarted: () => order.push("turn") });
    router.route({ ...delta, message: { ...delta.message, params: counted } } as never);
    expect(order).toEqual(["threads", "sounds"]);
    expect(reads).toBe(1);
    leave();
    router.route(delta as never);
    expect(order).toEqual(["threads", "sounds", "threads"]);
  });

  it("still calls a later set when an earlier one throws", () => {
    const later = vi.fn();
    const router = createEventRouter({
      onAgentMessageDelta: () => {
        throw new Error("broken");
      },
    });
    router.join({ onAgentMessageDelta: later });
    expect(() => router.route(delta as never)).toThrow("broken");
    expect(later).toHaveBeenCalledOnce();
  });
});

describe("conversions", () => {
  it("reads token usage in either case, numbers from text, zero for the rest", () => {
    const usage = normalizeTokenUsage({ total: { total_tokens: "12", inputTokens: 3, output_tokens: "x" }, model_context_window: "2000" });
    expect(usage.total).toEqual({ totalTokens: 12, inputTokens: 3, cachedInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0 });
    expect(usage.last.totalTokens).toBe(0);
    expect(usage.modelContextWindow).toBe(2000);
  });

  it("reads rate limits", () => {
    expect(normalizeRateLimits({ primary: { used_percent: 40, resets_at: "17" }, credits: { has_credits: 1, balance: 5 }, plan_type: "pro" })).toEqual({
      primary: { usedPercent: 40, windowDurationMins: null, resetsAt: 17 },
      secondary: null,
      credits: { hasCredits: true, unlimited: false, balance: null },
      planType: "pro",
    });
  });
});

describe("token accounting", () => {
  const t = (inputTokens: number, outputTokens = 0, cachedInputTokens = 0) => ({ inputTokens, outputTokens, cachedInputTokens });
  it.each([
    ["totals going down start a new period", { totals: t(5), lastSeen: t(10), baseline: t(10) }, null],
    ["nothing before the statistics are loaded", { totals: t(10), statsLoaded: false }, null],
    ["growth from a zero baseline", { totals: t(10, 4) }, { inputTokens: 10, outputTokens: 4 }],
    ["only the growth over the baseline", { totals: t(15, 4), lastSeen: t(10, 4), baseline: t(10, 4) }, { inputTokens: 5 }],
    ["repeated totals record nothing", { totals: t(10, 4), lastSeen: t(10, 4), baseline: t(10, 4) }, null],
    ["first totals of a thread with stored tokens are taken as stored", { totals: t(10), hasStoredTokens: true }, null],
    ["later totals of such a thread record from the last seen", { totals: t(12), lastSeen: t(10), hasStoredTokens: true }, { inputTokens: 2 }],
  ])("%s", (_, args, record) => {
    const step = accountTokens({ lastSeen: undefined, baseline: undefined, statsLoaded: true, hasStoredTokens: false, ...args });
    expect(step.record).toEqual(record);
    expect(step.lastSeen).toEqual(args.totals);
  });
});
