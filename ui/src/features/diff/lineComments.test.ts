import { describe, expect, it } from "vitest";
import {
  commentBlock,
  commentRange,
  commentSnippet,
  commentsInComposer,
  contentHash,
  EMPTY_COMMENTS,
  isReviewCommentMessage,
  lineCommentReducer,
  messageWithComments,
  patchStats,
  rangeLabel,
  type LineComment,
  type LineCommentAction,
  type LineCommentState,
} from "./lineComments";

const run = (actions: LineCommentAction[], start: LineCommentState = EMPTY_COMMENTS) => actions.reduce(lineCommentReducer, start);
const comment = (id: string, body: string, over: Partial<LineComment> = {}): LineComment => ({ id, path: "src/a.ts", side: "additions", lineNumber: 3, body, ...over });

describe("the comment store", () => {
  it("a submitted draft becomes a comment with the draft's range and the trimmed body", () => {
    const state = run([
      { type: "startDraft", path: "src/a.ts", range: { side: "additions", lineNumber: 5, startLine: 2 }, now: 10 },
      { type: "submitDraft", draftId: "draft-10", body: "  fix this  ", now: 11 },
    ]);
    expect(state.draft).toBeNull();
    expect(state.comments).toEqual([{ id: "comment-11", path: "src/a.ts", side: "additions", lineNumber: 5, startLine: 2, body: "fix this" }]);
  });

  it.each([
    ["a blank body", "draft-1", "   "],
    ["a draft that was replaced", "draft-0", "text"],
  ])("%s is not submitted", (_, draftId, body) => {
    const state = run([
      { type: "startDraft", path: "a", range: { side: "additions", lineNumber: 1 }, now: 1 },
      { type: "submitDraft", draftId, body, now: 2 },
    ]);
    expect(state.comments).toEqual([]);
    expect(state.draft?.draftId).toBe("draft-1");
  });

  it("edits keep a body unless the new one is blank; adding skips known ids", () => {
    let state = run([{ type: "add", comments: [comment("c1", "one")] }]);
    state = run([{ type: "update", id: "c1", body: " two " }, { type: "update", id: "c1", body: " " }], state);
    expect(state.comments[0].body).toBe("two");
    state = run([{ type: "add", comments: [comment("c1", "dup"), comment("c2", "three")] }], state);
    expect(state.comments.map((entry) => entry.body)).toEqual(["two", "three"]);
  });

  it("a comment out of the chat stays in the viewer and is not sent; another thread brings it back", () => {
    let state = run([{ type: "add", comments: [comment("c1", "one"), comment("c2", "two")] }, { type: "setInComposer", id: "c1", inComposer: false }]);
    expect(state.comments).toHaveLength(2);
    expect(commentsInComposer(state).map((entry) => entry.id)).toEqual(["c2"]);
    state = run([{ type: "resetExclusions" }], state);
    expect(commentsInComposer(state)).toHaveLength(2);
  });

  it("two comments within one millisecond get their own ids", () => {
    const state = run([
      { type: "startDraft", path: "a", range: { side: "additions", lineNumber: 1 }, now: 5 },
      { type: "submitDraft", draftId: "draft-5", body: "x", now: 7 },
      { type: "startDraft", path: "a", range: { side: "additions", lineNumber: 2 }, now: 6 },
      { type: "submitDraft", draftId: "draft-6", body: "y", now: 7 },
    ]);
    expect(state.comments.map((entry) => entry.id)).toEqual(["comment-7", "comment-8"]);
  });
});

describe("the range a gutter selection stands for", () => {
  const changed = (side: string, line: number) => side === "additions" && line === 4;
  it.each([
    ["a click on an added line", { start: 4, end: 4, side: "additions" as const }, { side: "additions", lineNumber: 4 }],
    ["a click on a context line", { start: 2, end: 2, side: "additions" as const }, null],
    ["two context lines", { start: 2, end: 3, side: "additions" as const }, { side: "additions", lineNumber: 3, startLine: 2 }],
    ["a range dragged upwards", { start: 9, end: 6, side: "deletions" as const, endSide: "deletions" as const }, { side: "deletions", lineNumber: 9, startLine: 6 }],
    ["no side at all", { start: 1, end: 2 }, { side: "additions", lineNumber: 2, startLine: 1 }],
  ])("%s", (_, selection, want) => {
    expect(commentRange(selection, changed)).toEqual(want);
  });
});

describe("what the agent receives", () => {
  it("one section per comment with a body, separated by a rule, before the typed text", () => {
    const comments = [
      comment("c1", "Rename this.", { lineNumber: 3 }),
      comment("c2", "<!-- nothing -->\n", { lineNumber: 9 }),
      comment("c3", "Why?\n\n\n\nReally.", { path: "lib/b.py", side: "deletions", lineNumber: 7, startLine: 5 }),
    ];
    expect(commentBlock(comments)).toBe("### `src/a.ts` (Line 3)\n\nRename this.\n\n---\n\n### `lib/b.py` (Lines 5\u20137)\n\nWhy?\n\nReally.");
    expect(messageWithComments(comments.slice(0, 1), "  and run the tests ")).toBe("### `src/a.ts` (Line 3)\n\nRename this.\n\nand run the tests");
    expect(messageWithComments(comments.slice(0, 1), "")).toBe("### `src/a.ts` (Line 3)\n\nRename this.");
    // Only empty comments: the typed text alone.
    expect(messageWithComments([comments[1]], "hi")).toBe("hi");
  });

  it("the sent block is recognised as a review-comment message", () => {
    expect(isReviewCommentMessage(messageWithComments([comment("c1", "x")], "go"))).toBe(true);
    expect(isReviewCommentMessage("Please address these code review comments on the current changes:\n- a")).toBe(true);
    expect(isReviewCommentMessage("Fix the build")).toBe(false);
  });

  it.each([
    ["See [the docs](https://x.y) **now**", "See the docs now"],
    ["", "No comment"],
    ["# ` `", "No comment"],
    ["a".repeat(40), `${"a".repeat(27)}…`],
    ["line one\n\n  line two", "line one line two"],
  ])("the chip of %j reads %j", (body, want) => {
    expect(commentSnippet(body)).toBe(want);
  });

  it("labels a line and a range", () => {
    expect(rangeLabel({ side: "additions", lineNumber: 4 })).toBe("Line 4");
    expect(rangeLabel({ side: "additions", lineNumber: 4, startLine: 2 })).toBe("Lines 2\u20134");
  });
});

describe("patch figures", () => {
  it("counts added and removed lines without the headers", () => {
    const patch = ["diff --git a/x b/x", "index 1..2 100644", "--- a/x", "+++ b/x", "@@ -1,2 +1,2 @@", "-old", "+new", "+more", " same", "\\ No newline at end of file", ""].join("\n");
    expect(patchStats(patch)).toEqual({ additions: 2, deletions: 1 });
  });

  it("hashes to a positive 32-bit number that changes with the text", () => {
    expect(contentHash("")).toBe(1);
    expect(contentHash("a")).toBe(97);
    expect(contentHash("ab")).toBe(97 * 31 + 98);
    const long = contentHash("x".repeat(10_000));
    expect(long).toBeGreaterThan(0);
    expect(long).toBeLessThanOrEqual(2 ** 31);
    expect(contentHash("x".repeat(10_001))).not.toBe(long);
  });
});
