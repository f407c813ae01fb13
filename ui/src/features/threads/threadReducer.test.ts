import { beforeEach, describe, expect, it } from "vitest";
import { ItemList } from "./itemList";
import type { ThreadItem } from "./threadItems";
import {
  firstChangedIndex,
  initialThreadState,
  preferLocalItems,
  setReducerClock,
  threadReducer,
  type ThreadAction,
  type ThreadState,
} from "./threadReducer";

const run = (actions: ThreadAction[], state: ThreadState = initialThreadState) => actions.reduce(threadReducer, state);
const names = (state: ThreadState, ws = "w") => (state.threadsByWorkspace[ws] ?? []).map((summary) => summary.name);
const ensure = (threadId: string, workspaceId = "w"): ThreadAction => ({ type: "ensureThread", workspaceId, threadId });
const user = (text: string, extra: Partial<Extract<ThreadAction, { type: "addUserMessage" }>> = {}): ThreadAction => ({
  type: "addUserMessage",
  workspaceId: "w",
  threadId: "t1",
  text,
  hasCustomName: false,
  ...extra,
});

let clock = 1000;
beforeEach(() => {
  clock = 1000;
  setReducerClock(() => clock);
});

describe("streamed deltas", () => {
  const delta = (itemId: string, text: string): ThreadAction => ({
    type: "appendAgentDelta",
    workspaceId: "w",
    threadId: "t1",
    itemId,
    delta: text,
    hasCustomName: true,
  });
  const itemText = (state: ThreadState, id: string) => {
    const item = state.itemsByThread.t1?.toArray().find((entry) => entry.id === id);
    if (!item) return undefined;
    if (item.kind === "message") return item.text;
    if (item.kind === "tool") return item.output;
    if (item.kind === "reasoning") return item.summary;
    return undefined;
  };
  // Deltas that an overlap rule would swallow: a repeated digit, a piece that starts where the text ends, a
  // second line break, a word said twice.
  const cases: Array<[string, string[], string]> = [
    ["digits", ["1", "0", "0"], "100"],
    ["split word", ["Hel", "lo"], "Hello"],
    ["blank line", ["a", "\n", "\n", "b"], "a\n\nb"],
    ["repeated word", ["Hello", "Hello"], "HelloHello"],
    ["prefix again", ["Hello", "Hel"], "HelloHel"],
    ["empty delta", ["a", "", "b"], "ab"],
  ];

  it.each(cases)("a message streams %s exactly", (_, deltas, expected) => {
    expect(itemText(run(deltas.map((text) => delta("m1", text))), "m1")).toBe(expected);
  });

  it.each(cases)("tool output streams %s exactly, with no completed item to restore it", (_, deltas, expected) => {
    const tool: ThreadAction = {
      type: "upsertItem",
      threadId: "t1",
      item: { id: "c1", kind: "tool", toolType: "commandExecution", title: "Command: seq", status: "inProgress", output: "" },
    };
    const actions = deltas.map((text): ThreadAction => ({ type: "appendToolOutput", threadId: "t1", itemId: "c1", delta: text }));
    expect(itemText(run([tool, ...actions]), "c1")).toBe(expected);
  });

  it.each(cases)("a reasoning summary streams %s exactly", (_, deltas, expected) => {
    const actions = deltas.map((text): ThreadAction => ({ type: "appendReasoningSummary", threadId: "t1", itemId: "r1", delta: text }));
    expect(itemText(run(actions), "r1")).toBe(expected);
  });

  it("marks a message as streaming from its first delta until it completes or its turn ends", () => {
    const streaming = (state: ThreadState) => Object.keys(state.streamingByThread.t1 ?? {});
    const started = run([delta("m1", "Dra"), delta("m1", "ft"), delta("m2", "x")]);
    expect(streaming(started)).toEqual(["m1", "m2"]);
    const completed = run([{ type: "completeAgentMessage", workspaceId: "w", threadId: "t1", itemId: "m1", text: "Draft", hasCustomName: true }], started);
    expect(streaming(completed)).toEqual(["m2"]);
    const ended = run([{ type: "markProcessing", threadId: "t1", isProcessing: false, timestamp: 5 }], completed);
    expect(ended.streamingByThread.t1).toBeUndefined();
    // A second delta of a streaming message changes no more than its text.
    const again = run([delta("m2", "y")], started);
    expect(again.streamingByThread).toBe(started.streamingByThread);
  });

  it("tells from where a list changed, across the lists made since, or by comparing them", () => {
    const base = run([delta("m1", "a"), delta("m2", "b"), delta("m3", "c")]);
    const list = (state: ThreadState) => state.itemsByThread.t1;
    const grown = run([delta("m4", "d"), delta("m5", "e")], base);
    expect(firstChangedIndex(list(base), list(grown))).toBe(3);
    const edited = run([delta("m2", "!"), delta("m6", "f")], grown);
    expect(firstChangedIndex(list(base), list(edited))).toBe(1);
    expect(firstChangedIndex(list(grown), list(edited))).toBe(1);
    expect(firstChangedIndex(list(edited), list(edited))).toBe(list(edited).length);
    // Lists not made from one another are compared item by item.
    const copy = [...list(edited)];
    copy[4] = { ...copy[4] };
    expect(firstChangedIndex(list(edited), copy)).toBe(4);
    expect(firstChangedIndex(copy, list(edited).toArray().slice(0, 2))).toBe(2);
  });

  it("the completed message replaces what streamed", () => {
    const state = run([
      delta("m1", "Draft"),
      { type: "completeAgentMessage", workspaceId: "w", threadId: "t1", itemId: "m1", text: "Final text", hasCustomName: true },
    ]);
    expect(itemText(state, "m1")).toBe("Final text");
  });
});

describe("threads of a workspace", () => {
  it("names new threads by count, puts the newest first and keeps the first active", () => {
    const state = run([ensure("t1"), ensure("t2"), ensure("t1")]);
    expect(names(state)).toEqual(["Agent 2", "Agent 1"]);
    expect(state.activeThreadIdByWorkspace.w).toBe("t1");
  });

  it("ensureThread of a listed thread changes nothing, not even its status", () => {
    const state = run([ensure("t1"), { type: "markProcessing", threadId: "t1", isProcessing: true, timestamp: 5 }]);
    expect(run([ensure("t1")], state)).toBe(state);
  });

  it.each([
    ["the active thread hands over to the first remaining", ["t1", "t2"], "t1", "t2"],
    ["the last thread leaves no active thread", ["t1"], "t1", null],
  ])("removing %s", (_, threads, removed, active) => {
    const state = run([...threads.map((id) => ensure(id)), { type: "setActiveThreadId", workspaceId: "w", threadId: removed }]);
    const next = run([{ type: "removeThread", workspaceId: "w", threadId: removed }], state);
    expect(next.activeThreadIdByWorkspace.w).toBe(active);
    expect(next.threadStatusById[removed]).toBeUndefined();
  });

  it("adopts a pending thread's items in front of the real ones and activates the real thread", () => {
    const state = run([
      ensure("pending-1", "home"),
      { type: "startWorkTurn", workspaceId: "home", threadId: "pending-1", threadTitle: " Fix it ", text: "do it", hasCustomName: true, messageId: "m1" },
      ensure("real", "wt"),
      { type: "appendAgentDelta", workspaceId: "wt", threadId: "real", itemId: "a1", delta: "hi", hasCustomName: true },
      { type: "adoptPendingThread", fromWorkspaceId: "home", pendingThreadId: "pending-1", toWorkspaceId: "wt", realThreadId: "real" },
    ]);
    expect(state.itemsByThread.real.toArray().map((item) => item.id)).toEqual(["m1", "a1"]);
    expect(names(state, "wt")).toEqual(["Fix it"]);
    expect(state.threadsByWorkspace.home).toEqual([]);
    expect(state.itemsByThread["pending-1"]).toBeUndefined();
    expect(state.activeThreadIdByWorkspace.wt).toBe("real");
  });
});

describe("naming", () => {
  it.each<[string, ThreadAction[], string]>([
    ["the first user message names a default-named thread", [user(" Fix the login form ")], "Fix the login form"],
    ["a second user message does not rename", [user("first"), user("second")], "first"],
    ["a custom name blocks it", [user("text", { hasCustomName: true })], "Agent 1"],
    ["a supervisor message does not name", [user("text", { origin: "supervisor" })], "Agent 1"],
    ["a name that is not a default stays", [{ type: "setThreadName", workspaceId: "w", threadId: "t1", name: "Mine" }, user("text")], "Mine"],
    ["a hex id counts as a default name", [{ type: "setThreadName", workspaceId: "w", threadId: "t1", name: "a1B2" }, user("text")], "text"],
    [
      "the first assistant text names a thread without user messages, once",
      [
        { type: "appendAgentDelta", workspaceId: "w", threadId: "t1", itemId: "a", delta: "Hel", hasCustomName: false },
        { type: "appendAgentDelta", workspaceId: "w", threadId: "t1", itemId: "a", delta: "lo", hasCustomName: false },
      ],
      "Hel",
    ],
    [
      "assistant text after a user message does not rename",
      [user("ask"), { type: "completeAgentMessage", workspaceId: "w", threadId: "t1", itemId: "a", text: "answer", hasCustomName: false }],
      "ask",
    ],
  ])("%s", (_, actions, expected) => {
    expect(names(run([ensure("t1"), ...actions]))).toEqual([expected]);
  });

  it("a user message moves its thread to the front", () => {
    const state = run([ensure("t1"), ensure("t2"), user("go")]);
    expect(state.threadsByWorkspace.w.map((summary) => summary.id)).toEqual(["t1", "t2"]);
  });
});

describe("items", () => {
  const items = (state: ThreadState) => state.itemsByThread.t1?.toArray();

  it("streams deltas into one message and the completed text replaces it", () => {
    const state = run([
      { type: "appendAgentDelta", workspaceId: "w", threadId: "t1", itemId: "a", delta: "Hello", hasCustomName: true },
      { type: "appendAgentDelta", workspaceId: "w", threadId: "t1", itemId: "a", delta: " world", hasCustomName: true },
      { type: "completeAgentMessage", workspaceId: "w", threadId: "t1", itemId: "a", text: "", hasCustomName: true },
    ]);
    expect(items(state)).toEqual([{ id: "a", kind: "message", role: "assistant", text: "Hello world" }]);
    const done = run([{ type: "completeAgentMessage", workspaceId: "w", threadId: "t1", itemId: "a", text: "Hello, world!", hasCustomName: true }], state);
    expect(items(done)[0]).toMatchObject({ text: "Hello, world!" });
  });

  it("drops tool output for a tool that has not started and appends to one that has", () => {
    const delta: ThreadAction = { type: "appendToolOutput", threadId: "t1", itemId: "c", delta: "out" };
    const before = run([delta]);
    expect(items(before)).toBeUndefined();
    const after = run([{ type: "upsertItem", threadId: "t1", item: { id: "c", kind: "tool", toolType: "commandExecution", title: "Command", status: "inProgress" } }, delta, delta]);
    expect(items(after)[0]).toMatchObject({ output: "outout" });
  });

  it("creates a reasoning item for its first delta", () => {
    const state = run([
      { type: "appendReasoningSummary", threadId: "t1", itemId: "r", delta: "Think" },
      { type: "appendReasoningContent", threadId: "t1", itemId: "r", delta: "deep" },
    ]);
    expect(items(state)).toEqual([{ id: "r", kind: "reasoning", summary: "Think", content: "deep" }]);
  });

  const long = `${"x".repeat(420)}...`;
  it.each([
    ["the longer output wins", "short", "much longer", "much longer"],
    ["an untruncated output beats a longer truncated one", "complete", long, "complete"],
    ["a truncated old output loses to a complete new one", long, "complete", "complete"],
  ])("tool merge: %s", (_, first, second, expected) => {
    const tool = (output: string): ThreadAction => ({
      type: "upsertItem",
      threadId: "t1",
      item: { id: "c", kind: "tool", toolType: "commandExecution", title: "Command", status: "done", output },
    });
    expect(items(run([tool(first), tool(second)]))[0]).toMatchObject({ output: expected });
  });

  it("gives repeated review events their own rows and drops a copy under another id", () => {
    const review = (id: string, state: "started" | "completed"): ThreadAction => ({
      type: "upsertItem",
      threadId: "t1",
      item: { id, kind: "review", state, text: "Reviewing" },
    });
    const state = run([review("r", "started"), review("r", "completed"), review("r", "completed"), review("other", "started")]);
    expect(items(state).map((item) => item.id)).toEqual(["r", "r-1"]);
  });

  it("marks a user message after a supervisor prompt step as the supervisor's", () => {
    const state = run([
      { type: "upsertItem", threadId: "t1", item: { id: "s", kind: "setup", text: " Supervisor Prompt ", state: "done" } },
      user("continue"),
    ]);
    expect(items(state)[1]).toMatchObject({ role: "user", origin: "supervisor" });
  });

  // The reducer finds items by a record shared between a list and the lists made from it; states taken
  // from an older list, or two lists made from the same one, must each see only their own items.
  it("finds items by id in each of several states made from one list", () => {
    const delta = (itemId: string, text: string, hasCustomName = false): ThreadAction => ({ type: "appendAgentDelta", workspaceId: "w", threadId: "t1", itemId, delta: text, hasCustomName });
    const base = run([ensure("t1"), delta("a", "one", true)]);
    const withB = run([delta("b", "two")], base);
    const withC = run([delta("c", "three"), delta("b", "!")], base);
    expect(items(withC).map((item) => item.id)).toEqual(["a", "c", "b"]);
    expect(items(withC)[2]).toMatchObject({ text: "!" });
    expect(items(run([delta("b", "+")], withB)).map((item) => (item.kind === "message" ? item.text : ""))).toEqual(["one", "two+"]);
    // A user message in a later state does not stop the older one from naming its thread by an answer.
    const asked = run([user("question")], base);
    expect(names(asked)).toEqual(["question"]);
    expect(names(run([{ type: "completeAgentMessage", workspaceId: "w", threadId: "t1", itemId: "a", text: "renamed", hasCustomName: false }], base))).toEqual(["renamed"]);
    // An item that changes kind in place (a message replaced by a tool of the same id) is found under its new kind.
    const replaced = run([{ type: "upsertItem", threadId: "t1", item: { id: "a", kind: "tool", toolType: "commandExecution", title: "Command", status: "inProgress" } }], base);
    const output = run([{ type: "appendToolOutput", threadId: "t1", itemId: "a", delta: "out" }, delta("a", "new")], replaced);
    expect(items(output)).toMatchObject([{ id: "a", kind: "tool", output: "out" }, { id: "a", kind: "message", text: "new" }]);
  });

  it("builds user messages with image tokens", () => {
    const state = run([user("", { images: ["/tmp/a/shot.png?x=1"], messageId: "m" })]);
    expect(items(state)[0]).toMatchObject({ id: "m", text: "[IMG:shot.png]" });
  });
});

describe("status and queues", () => {
  it("processing keeps the first start and records the whole period", () => {
    const state = run([
      { type: "markProcessing", threadId: "t1", isProcessing: true, timestamp: 100 },
      { type: "markProcessing", threadId: "t1", isProcessing: true, timestamp: 200 },
      { type: "markProcessing", threadId: "t1", isProcessing: false, timestamp: 350 },
    ]);
    expect(state.threadStatusById.t1).toMatchObject({ isProcessing: false, processingStartedAt: null, lastDurationMs: 250 });
  });

  it("queues an approval once per workspace and request id", () => {
    const approval = (workspace_id: string) => ({ type: "addApproval", approval: { workspace_id, request_id: 7, method: "m", params: {} } }) as const;
    const state = run([approval("a"), approval("a"), approval("b")]);
    expect(state.approvals.map((entry) => entry.workspace_id)).toEqual(["a", "b"]);
    expect(run([{ type: "removeApproval", workspaceId: "a", requestId: 7 }], state).approvals.map((entry) => entry.workspace_id)).toEqual(["b"]);
  });

  it("keeps the newer last agent message", () => {
    const state = run([
      { type: "setLastAgentMessage", threadId: "t1", text: "new", timestamp: 10 },
      { type: "setLastAgentMessage", threadId: "t1", text: "old", timestamp: 10 },
    ]);
    expect(state.lastAgentMessageByThread.t1.text).toBe("new");
  });

  it("setThreads keeps statistics an incoming summary lacks", () => {
    const state = run([
      ensure("t1"),
      { type: "setThreadSessionStats", workspaceId: "w", threadId: "t1", inTokens: "5", outTokens: "6", cacheReadTokens: null, duration: "3" },
      { type: "setThreads", workspaceId: "w", threads: [{ id: "t1", name: "n", updatedAt: 1, inTokens: null, outTokens: "9", cacheReadTokens: null, duration: null }] },
    ]);
    expect(state.threadsByWorkspace.w[0]).toMatchObject({ inTokens: "5", outTokens: "9", duration: "3" });
  });
});

describe("history hydration", () => {
  const message = (id: string, text: string): ThreadItem => ({ id, kind: "message", role: "assistant", text });
  const session = (threadId: string, items: ThreadItem[], updatedAt = 50) => ({
    threadId,
    title: null,
    updatedAt,
    inTokens: "1",
    outTokens: null,
    cacheReadTokens: null,
    duration: null,
    items,
  });

  it.each([
    ["a processing thread keeps its items even when fewer", [message("a", "x")], [message("a", "x"), message("b", "y")], true, true],
    ["an empty local list never stays", [], [message("a", "x")], false, false],
    ["a longer local list stays", [message("a", "x"), message("b", "y")], [message("a", "x")], false, true],
    ["equal lengths: the larger text wins", [message("a", "long text")], [message("a", "short")], false, true],
    ["equal lengths: stored wins when larger", [message("a", "s")], [message("a", "stored")], false, false],
  ])("preferLocalItems: %s", (_, local, stored, processing, expected) => {
    const status = { isProcessing: processing, hasUnread: false, isReviewing: false, processingStartedAt: null, lastDurationMs: null };
    expect(preferLocalItems(ItemList.from(local), stored, status)).toBe(expected);
  });

  it("creates summaries sorted newest first, activates the stored session and sets the last message", () => {
    const state = run([
      {
        type: "hydrateLocalDbHistory",
        workspaceId: "w",
        activeSessionId: "older",
        sessions: [session("older", [message("a", "old answer")], 10), session("newer1234", [message("b", "new answer")], 20)],
      },
    ]);
    expect(state.threadsByWorkspace.w.map((summary) => [summary.id, summary.name])).toEqual([
      ["newer1234", "Agent newe"],
      ["older", "Agent olde"],
    ]);
    expect(state.activeThreadIdByWorkspace.w).toBe("older");
    expect(state.lastAgentMessageByThread.older).toEqual({ text: "old answer", timestamp: 10 });
  });
});

describe("page-side flags", () => {
  const approval = (workspace_id: string, request_id: number) => ({ workspace_id, request_id, method: "item/commandExecution/requestApproval", params: {} });

  it("a session start shows until it ends, per workspace", () => {
    const starting = run([
      { type: "setSessionStarting", workspaceId: "w", isStarting: true },
      { type: "setSessionStarting", workspaceId: "v", isStarting: true },
    ]);
    expect(run([{ type: "setSessionStarting", workspaceId: "w", isStarting: false }], starting).sessionStartingByWorkspace).toEqual({ v: true });
    expect(run([{ type: "setSessionStarting", workspaceId: "w", isStarting: true }], starting)).toBe(starting);
  });

  it("a work step's label shows while it runs", () => {
    const state = run([
      { type: "setProgressText", workspaceId: "w", text: "Creating branch" },
      { type: "setProgressText", workspaceId: "v", text: "Raising PR" },
      { type: "setProgressText", workspaceId: "w", text: null },
    ]);
    expect(state.progressTextByWorkspace).toEqual({ v: "Raising PR" });
  });

  it("a reconnect marks the queued approvals stale, and only those", () => {
    const state = run([
      { type: "addApproval", approval: approval("w", 1) },
      { type: "addApproval", approval: approval("v", 1) },
      { type: "markApprovalsStale" },
      { type: "addApproval", approval: approval("w", 2) },
    ]);
    expect(state.staleApprovalKeys).toEqual({ "w:1": true, "v:1": true });
    expect(run([{ type: "removeApproval", workspaceId: "w", requestId: 1 }, { type: "markApprovalsStale" }], state).staleApprovalKeys).toEqual({ "v:1": true, "w:2": true });
  });
});
