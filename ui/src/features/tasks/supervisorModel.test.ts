import { describe, expect, it } from "vitest";
import {
  actionOf,
  checkMark,
  commentsMessage,
  isTrustedComment,
  mergeChecklist,
  normalizeVerificationItems,
  readSeen,
  supervisorErrorText,
  userItem,
  type TurnResponse,
  type VerificationItem,
} from "./supervisorModel";

const item = (over: Partial<VerificationItem>): VerificationItem => ({
  id: "x",
  description: "d",
  command: null,
  status: "pending",
  source: "service",
  type: "",
  area: "",
  ...over,
});
const response = (items: VerificationItem[]): TurnResponse => ({ verificationItems: items });

describe("supervisor model", () => {
  it("normalises checklist entries: plain texts, trimming, no description dropped, blank command none", () => {
    expect(normalizeVerificationItems(["  run tests ", { id: " a ", description: " b ", command: "  " }, { description: "" }, 7])).toEqual([
      item({ id: "item-0", description: "run tests", source: "" }),
      item({ id: "a", description: "b", source: "" }),
    ]);
    expect(normalizeVerificationItems(null)).toEqual([]);
  });

  it("keeps the user's own checks on merge unless the new answer has them by id or description", () => {
    const previous = response([
      item({ id: "u1", description: "Check the Login page", source: "user" }),
      item({ id: "u2", description: "kept", source: "user" }),
      item({ id: "u3", description: "same id", source: "user" }),
      item({ id: "s1", description: "old service item" }),
    ]);
    const next = response([item({ id: "n1", description: "check the login page " }), item({ id: "u3", description: "other" })]);
    expect(mergeChecklist(previous, next).verificationItems.map((entry) => entry.id)).toEqual(["n1", "u3", "u2"]);
    expect(mergeChecklist(undefined, next).verificationItems).toHaveLength(2);
  });

  it("makes user checks with the id form, pending and manual", () => {
    const made = userItem(" add docs ", 1700, () => 0.5);
    expect(made).toMatchObject({ id: "user-1700-iiiiii", description: "add docs", status: "pending", source: "user", type: "manual", command: null });
  });

  it.each([
    ["passed", "passed"],
    [" In Progress ", "running"],
    ["running", "running"],
    ["in_progress", "running"],
    ["ERROR", "failed"],
    ["skipped", "blocked"],
    ["whatever", "pending"],
  ])("marks %j as %s", (status, mark) => expect(checkMark(status)).toBe(mark));

  it.each([
    ["", "failed to check for follow-up"],
    ['task supervisor failed (500): {"error":{"message":"model down"}}', "follow-up check failed: model down"],
    ['bad {"message":" quota "}', "follow-up check failed: quota"],
    ['bad {"message":"  "}', 'follow-up check failed: bad {"message":"  "}'],
    ["plain", "follow-up check failed: plain"],
    ["x".repeat(1300), `follow-up check failed: ${"x".repeat(1200)}…`],
  ])("turns the error %# into its step text", (error, text) => expect(supervisorErrorText(error)).toBe(text));

  it.each([
    [null, "none"],
    [" None ", "none"],
    ["RAISE_PR", "raise_pr"],
    ["commit", "unknown"],
  ])("reads the action %j as %s", (action, kind) => expect(actionOf({ verificationItems: [], action })).toBe(kind));

  it("trusts only authors who can write to the repository", () => {
    const cases: Array<[string | undefined, boolean]> = [
      ["OWNER", true],
      ["member", true],
      ["COLLABORATOR", true],
      ["CONTRIBUTOR", false],
      ["FIRST_TIME_CONTRIBUTOR", false],
      ["NONE", false],
      [undefined, false],
    ];
    for (const [association, trusted] of cases) expect(isTrustedComment({ id: 1, body: "b", authorAssociation: association })).toBe(trusted);
  });

  it("reads the seen set leniently", () => {
    const storage = (value: string | null) => ({ getItem: () => value });
    expect([...readSeen(storage("[1, 2, \"3\", null, 1e999]"), "w", 1)]).toEqual([1, 2]);
    expect(readSeen(storage("{broken"), "w", 1).size).toBe(0);
    expect(readSeen(storage(null), "w", 1).size).toBe(0);
  });

  it("builds the message for the agent from answered comments", () => {
    expect(commentsMessage([{ path: " src/a.ts ", line: 4, body: "rename this" }, { body: "general" }])).toBe(
      "Please address these new pull request review comments:\n\n### `src/a.ts` (Line 4)\n\nrename this\n\n---\n\n### `PR comment` (Line 0)\n\ngeneral",
    );
    expect(commentsMessage([{ body: "   " }])).toBe("");
  });
});
