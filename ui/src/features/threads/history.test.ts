import { describe, expect, it } from "vitest";
import { historyTimestamp, itemsFromHistoryRows, sessionsFromBranchHistory, toEnvelopes } from "./history";
import type { ThreadItem } from "./threadItems";

describe("history rows", () => {
  it("round-trips items through envelopes", () => {
    const items: ThreadItem[] = [
      { id: "u", kind: "message", role: "user", text: "hi" },
      { id: "c", kind: "tool", toolType: "commandExecution", title: "Command: ls", status: "completed", output: "a\n" },
    ];
    const envelopes = toEnvelopes(items);
    expect(envelopes.map((envelope) => [envelope.sortIndex, envelope.itemId, envelope.kind])).toEqual([
      [0, "u", "message"],
      [1, "c", "tool"],
    ]);
    expect(itemsFromHistoryRows(JSON.parse(JSON.stringify(envelopes)))).toEqual(items);
  });

  it.each<[string, unknown, unknown]>([
    ["a payload that is JSON text", { sortIndex: 0, itemId: "e", payloadJson: '{"id":"e","kind":"error","text":"bad"}' }, { id: "e", kind: "error", text: "bad" }],
    ["a text payload becomes an assistant message", { sortIndex: 3, itemId: "", payloadJson: "plain" }, { id: "row-3", kind: "message", role: "assistant", text: "plain" }],
    ["an object that is not an item shows as JSON", { sortIndex: 0, itemId: "x", payloadJson: { a: 1 } }, { id: "x", kind: "message", role: "assistant", text: '{"a":1}' }],
    [
      "a message holding a message item's JSON is unwrapped",
      { sortIndex: 0, itemId: "m", payloadJson: { id: "m", kind: "message", role: "assistant", text: JSON.stringify({ kind: "message", role: "user", text: "inner" }) } },
      { id: "m", kind: "message", role: "user", text: "inner" },
    ],
    ["a message whose text is not a string shows its value", { sortIndex: 0, itemId: "n", payloadJson: { id: "n", kind: "message", role: "assistant", text: { a: 1 } } }, { id: "n", kind: "message", role: "assistant", text: '{"a":1}' }],
    ["a message without text is empty", { sortIndex: 0, itemId: "n", payloadJson: { id: "n", kind: "message", role: "user" } }, { id: "n", kind: "message", role: "user", text: "" }],
  ])("%s", (_, row, item) => expect(itemsFromHistoryRows([row])).toEqual([item]));

  it("drops text the agent repeated: echoed reasoning is emptied, an echoing message after a tool is dropped", () => {
    const thought = "The answer is forty-two, as computed above";
    const direct = toEnvelopes([
      { id: "r", kind: "reasoning", summary: "", content: thought },
      { id: "a", kind: "message", role: "assistant", text: thought },
    ]);
    expect(direct.map((row) => row.payloadJson)).toEqual([
      { id: "r", kind: "reasoning", summary: "", content: "" },
      { id: "a", kind: "message", role: "assistant", text: thought },
    ]);
    const afterTool = toEnvelopes([
      { id: "r", kind: "reasoning", summary: "", content: thought },
      { id: "c", kind: "tool", toolType: "webSearch", title: "Web search", status: "" },
      { id: "a", kind: "message", role: "assistant", text: thought },
    ]);
    expect(afterTool.map((row) => row.itemId)).toEqual(["r", "c"]);
  });

  it.each([
    ["2026-03-04 05:06:07", Date.UTC(2026, 2, 4, 5, 6, 7)],
    ["2026-03-04T05:06:07Z", Date.UTC(2026, 2, 4, 5, 6, 7)],
    ["yesterday", 99],
  ])("reads the stored time %s", (text, expected) => expect(historyTimestamp(text, 99)).toBe(expected));

  it("reads a branch's sessions", () => {
    const history = sessionsFromBranchHistory({
      branch: { activeSessionId: " s1 " },
      sessions: [{ id: "s1", title: "T", updatedAt: "2026-01-01 00:00:00", inTokens: 5, outTokens: "7", messages: [] }],
    });
    expect(history.activeSessionId).toBe("s1");
    expect(history.sessions[0]).toMatchObject({ threadId: "s1", title: "T", inTokens: "5", outTokens: "7", cacheReadTokens: null, items: [] });
  });
});
