import { describe, expect, it } from "vitest";
import { approvalCard, diffCounts, extractCommand, matchesPrefix, normalizePlan, shellSplit } from "./approvals";

const card = (method: string, params: Record<string, unknown>) => approvalCard({ workspace_id: "w", request_id: 1, method, params });

describe("commands of approval requests", () => {
  it.each<[string, Record<string, unknown>, string[] | null]>([
    ["a token list", { command: ["git", " status ", ""] }, ["git", "status"]],
    ["a mixed list gives nothing", { command: ["git", 1] }, null],
    ["a shell line", { command: `git commit -m "fix the bug" it\\'s` }, ["git", "commit", "-m", "fix the bug", "it's"]],
    ["argv before command", { command: "b", argv: ["a"] }, ["a"]],
    ["a nested amendment", { proposed_exec_policy_amendment: { command: ["npm", "test"] } }, ["npm", "test"]],
    ["any key naming an exec policy", { myExecPolicy: "make all" }, ["make", "all"]],
    ["nothing", { reason: "x" }, null],
  ])("%s", (_, params, tokens) => expect(extractCommand(params)?.tokens ?? null).toEqual(tokens));

  it("previews tokens with spaces as JSON strings", () => {
    expect(extractCommand({ command: ["git", "commit", "-m", "two words"] })?.preview).toBe('git commit -m "two words"');
  });

  it.each([
    [["git", "status", "--short"], ["git", "status"], true],
    [["git"], ["git", "status"], false],
    [["git", "status"], [], false],
    [["git", "stash"], ["git", "status"], false],
  ])("%j starts with %j: %s", (command, prefix, expected) => expect(matchesPrefix(command, prefix)).toBe(expected));

  it("splits quotes and escapes like a shell", () => expect(shellSplit(`a 'b c' "d\\"e" ''`)).toEqual(["a", "b c", 'd"e', ""]));
});

describe("approval cards", () => {
  it("a command request", () =>
    expect(card("item/commandExecution/requestApproval", { command: "ls -la" })).toMatchObject({
      title: "Run command",
      subtitle: "The agent wants to execute a shell command.",
      detail: "ls -la",
      kind: "command",
    }));

  it("a file change names every file with its counts, from the request or from its item", () => {
    const changes = Array.from({ length: 8 }, (_, index) => ({ path: `src/file${index}.ts`, diff: "@@ -1 +1,2 @@\n-a\n+b\n+c" }));
    const result = card("item/fileChange/requestApproval", { changes, threadId: "t" });
    expect(result).toMatchObject({ title: "Edit 8 files", kind: "files" });
    expect(result.files).toHaveLength(8);
    expect(result.files?.[0]).toEqual({ path: "src/file0.ts", added: 2, removed: 1 });
    const fromItem = approvalCard({ workspace_id: "w", request_id: 1, method: "item/fileChange/requestApproval", params: { itemId: "i", reason: "needs write" } }, [
      { path: "a.txt", kind: "add", diff: "--- /dev/null\n+++ b/a.txt\n+one\n+two" },
    ]);
    expect(fromItem).toMatchObject({ title: "Edit 1 file", subtitle: "needs write", files: [{ path: "a.txt", added: 2, removed: 0 }] });
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a command line as given, line breaks and quotes kept", { command: `cat <<'EOF' > a.txt\nsay "hi"\nEOF` }, `cat <<'EOF' > a.txt\nsay "hi"\nEOF`],
    ["a shell's -lc script as the script", { command: ["/bin/bash", "-lc", "echo 'a b'\nls"] }, "echo 'a b'\nls"],
    ["an argument list quoted as a shell reads it", { command: ["git", "commit", "-m", "it's done"] }, `git commit -m 'it'\\''s done'`],
  ])("the command shown: %s", (_, params, shown) => expect(card("item/commandExecution/requestApproval", params).detail).toBe(shown));

  it("a file change without paths", () =>
    expect(card("codex/requestApproval/fileChange", {})).toMatchObject({ subtitle: "The agent wants to modify project files." }));

  it("an exec request without a command", () =>
    expect(card("execCommandRequestApproval", { reason: 1 })).toMatchObject({ title: "Run command", subtitle: "Review before allowing execution." }));

  it("a generic request shows readable keys", () =>
    expect(card("item/tool/requestApproval/networkAccess_grant", { threadId: "t", host: "example.com", ports: [80, 443], note: "None" })).toMatchObject({
      title: "Network Access Grant",
      detail: "host: example.com\nports: 80, 443",
      kind: "generic",
    }));
});

describe("plans", () => {
  it.each<[string, unknown, unknown, unknown]>([
    ["statuses read loosely", null, [{ step: "a", status: "in_progress" }, { step: "b", status: "Completed" }, { step: "", status: "x" }, { step: "c", status: "odd" }], {
      turnId: "u",
      explanation: null,
      steps: [
        { step: "a", status: "inProgress" },
        { step: "b", status: "completed" },
        { step: "c", status: "pending" },
      ],
    }],
    ["nothing to show clears", "  ", [], null],
    ["an explanation alone", " why ", null, { turnId: "u", explanation: "why", steps: [] }],
  ])("%s", (_, explanation, plan, expected) => expect(normalizePlan("u", explanation, plan)).toEqual(expected));
});

describe("diffCounts", () => {
  it("counts a unified diff's lines, and a new or deleted file given as its whole text", () => {
    const cases: Array<[string | undefined, string | undefined, { added: number; removed: number }]> = [
      ["@@ -1,2 +1,3 @@\n-old\n+new\n+more\n keep", "update", { added: 2, removed: 1 }],
      ["--- /dev/null\n+++ b/a.sh\n@@ -0,0 +1,2 @@\n+#!/bin/sh\n+echo hi", "add", { added: 2, removed: 0 }],
      // Codex gives an added file as its text; a line of it may start with "-".
      ['#!/bin/sh\necho "hello, $1"\n', "add", { added: 2, removed: 0 }],
      ["- a list item\nplain\n", "add", { added: 2, removed: 0 }],
      ["gone\nfor good", "delete", { added: 0, removed: 2 }],
      ["", "add", { added: 0, removed: 0 }],
      [undefined, undefined, { added: 0, removed: 0 }],
    ];
    for (const [diff, kind, counts] of cases) expect(diffCounts(diff, kind), `${kind}: ${diff}`).toEqual(counts);
  });
});
