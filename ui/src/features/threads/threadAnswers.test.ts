import { describe, expect, it } from "vitest";
import {
  CLAUDE_KEY_MISSING,
  claudeLoginErrorFor,
  listedThreadName,
  listedThreadsOf,
  modelForProvider,
  parseReviewTarget,
  requestErrorText,
  threadIdOf,
  threadTimestampMs,
  turnIdOf,
} from "./threadAnswers";

describe("answers of the agent server", () => {
  it.each([
    { answer: { result: { thread: { id: "t1" }, turn: { id: "u1" } } }, thread: "t1", turn: "u1" },
    { answer: { thread: { id: 7 }, turn: { id: "u2" } }, thread: "7", turn: "u2" },
    { answer: { result: { thread: "t1" } }, thread: "", turn: "" },
    { answer: null, thread: "", turn: "" },
  ])("ids of $answer", ({ answer, thread, turn }) => {
    expect(threadIdOf(answer)).toBe(thread);
    expect(turnIdOf(answer)).toBe(turn);
  });

  it.each([
    [{ result: {} }, null],
    [{ error: null }, null],
    [{ error: "busy" }, "busy"],
    [{ error: { message: "no such thread" } }, "no such thread"],
    [{ error: { code: 3 } }, "Request failed."],
  ])("the error of %j", (answer, want) => expect(requestErrorText(answer)).toBe(want));

  it.each([
    [{ updatedAt: 1_700_000_000 }, 1_700_000_000_000],
    [{ updated_at: "1700000000000" }, 1_700_000_000_000],
    [{ createdAt: 1_700_000_000 }, 1_700_000_000_000],
    [{ updatedAt: 0 }, 42],
    [{ updatedAt: "soon" }, 42],
    [{}, 42],
  ])("the time of %j in milliseconds", (thread, want) => expect(threadTimestampMs(thread, 42)).toBe(want));

  it("a listed page keeps only the workspace's threads, whatever the path's slashes", () => {
    const page = {
      result: {
        data: [{ id: "a", cwd: "C:\\repo\\" }, { id: "b", cwd: "/repo/sub" }, "junk", { id: "c", cwd: "C:/repo" }],
        next_cursor: "n2",
      },
    };
    expect(listedThreadsOf(page, "C:/repo/")).toEqual({ threads: [page.result.data[0], page.result.data[3]], cursor: "n2" });
    expect(listedThreadsOf({ threads: [] }, "/repo")).toEqual({ threads: [], cursor: null });
  });
});

describe("thread rules", () => {
  it.each([
    [undefined, { preview: "  Fix the login form  " }, 3, "Fix the login form"],
    [undefined, { preview: "x".repeat(40) }, 3, `${"x".repeat(38)}…`],
    [undefined, { preview: " " }, 3, "Agent 3"],
    ["Mine", { preview: "Fix" }, 3, "Mine"],
  ])("a listed thread named %j with %j at %i reads %j", (custom, thread, position, want) => {
    expect(listedThreadName(custom, thread, position)).toBe(want);
  });

  it.each([
    ["/review", { type: "uncommittedChanges" }],
    ["/review base main", { type: "baseBranch", branch: "main" }],
    ["/review commit abc123", { type: "commit", sha: "abc123" }],
    ["/review commit abc123 Fix the form", { type: "commit", sha: "abc123", title: "Fix the form" }],
    ["/review custom look at auth", { type: "custom", instructions: "look at auth" }],
    ["/REVIEW the tests only", { type: "custom", instructions: "the tests only" }],
  ])("%j reviews %j", (text, target) => expect(parseReviewTarget(text)).toEqual(target));

  it.each([
    ["gpt-5-codex", "codex", "gpt-5-codex"],
    ["gpt-5-codex", "claude", null],
    ["sonnet", "claude", "sonnet"],
    ["claude-opus-4", "codex", null],
    [null, "codex", null],
  ])("model %j on a %s thread sends %j", (model, provider, want) => expect(modelForProvider(model, provider)).toBe(want));
});

describe("Claude's login replies", () => {
  it.each([
    ["Not logged in · Please run /login", CLAUDE_KEY_MISSING],
    ["Invalid API key · Please run /login\n", CLAUDE_KEY_MISSING],
    ["You are not logged in? Run /login to fix the parser.", null],
    ["Not logged in · Please run /login\nand then some more of an ordinary answer", null],
    ["Done: all tests pass.", null],
  ])("%j", (reply, error) => {
    expect(claudeLoginErrorFor(reply)).toBe(error);
  });
});
