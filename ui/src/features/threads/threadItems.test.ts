import { describe, expect, it } from "vitest";
import { buildUserMessageItem, dropEchoedAssistantMessages, dropEchoedReasoning, SANDBOX_FAILURE_ROW, threadItemFromAgentItem, type ThreadItem } from "./threadItems";

describe("agent items become thread items", () => {
  it.each<[string, unknown, ThreadItem | null]>([
    ["no id", { type: "agentMessage", text: "x" }, null],
    ["no type", { id: "a" }, null],
    ["user message", { type: "userMessage", id: "u", content: [] }, null],
    ["unknown type", { type: "somethingNew", id: "z" }, null],
    ["agent message", { type: "agentMessage", id: "a", text: "hi" }, { id: "a", kind: "message", role: "assistant", text: "hi" }],
    ["agent message content", { type: "agentMessage", id: "a", content: "from content" }, { id: "a", kind: "message", role: "assistant", text: "from content" }],
    ["reasoning lists", { type: "reasoning", id: "r", summary: ["**Plan**", "step"], content: ["a", "b"] }, { id: "r", kind: "reasoning", summary: "**Plan**\nstep", content: "a\nb" }],
    [
      "command",
      { type: "commandExecution", id: "c", command: ["ls", "-la"], cwd: "/repo", status: "completed", aggregatedOutput: "out" },
      { id: "c", kind: "tool", toolType: "commandExecution", title: "Command: ls -la", detail: "/repo", status: "completed", output: "out" },
    ],
    [
      "command the sandbox could not start",
      { type: "commandExecution", id: "c", command: "touch a", cwd: "/repo", status: "completed", aggregatedOutput: "bwrap: execvp codex-linux-sandbox: No such file or directory\n" },
      { id: "c", kind: "tool", toolType: "commandExecution", title: "Command: touch a", detail: "/repo", status: "failed", output: `${SANDBOX_FAILURE_ROW}\nbwrap: execvp codex-linux-sandbox: No such file or directory\n` },
    ],
    [
      "command the sandbox could not be built for",
      { type: "commandExecution", id: "c", command: "touch a", cwd: "/repo", status: "failed", aggregatedOutput: "error building bubblewrap command: cannot establish app-server socket mount isolation" },
      { id: "c", kind: "tool", toolType: "commandExecution", title: "Command: touch a", detail: "/repo", status: "failed", output: `${SANDBOX_FAILURE_ROW}\nerror building bubblewrap command: cannot establish app-server socket mount isolation` },
    ],
    [
      "command whose output only mentions bwrap",
      { type: "commandExecution", id: "c", command: "man bwrap", cwd: "/repo", status: "completed", aggregatedOutput: "NAME\n  bwrap: container setup utility" },
      { id: "c", kind: "tool", toolType: "commandExecution", title: "Command: man bwrap", detail: "/repo", status: "completed", output: "NAME\n  bwrap: container setup utility" },
    ],
    [
      "empty command",
      { type: "commandExecution", id: "c", command: "", status: "inProgress" },
      { id: "c", kind: "tool", toolType: "commandExecution", title: "Command", detail: "", status: "inProgress", output: "" },
    ],
    [
      "file change",
      {
        type: "fileChange",
        id: "f",
        status: "completed",
        changes: [
          { path: "a.txt", kind: { type: "add" }, diff: "+a" },
          { path: "b.txt", kind: "Update", diff: "@@ -1 +1 @@\n-b\n+c" },
          { path: "", kind: "add" },
          { path: "c.txt", kind: "delete" },
          { path: "d.txt" },
        ],
      },
      {
        id: "f",
        kind: "tool",
        toolType: "fileChange",
        title: "File changes",
        detail: "A a.txt, M b.txt, D c.txt, d.txt",
        status: "completed",
        output: "+a\n\n@@ -1 +1 @@\n-b\n+c",
        changes: [
          { path: "a.txt", kind: "add", diff: "+a" },
          { path: "b.txt", kind: "update", diff: "@@ -1 +1 @@\n-b\n+c" },
          { path: "c.txt", kind: "delete" },
          { path: "d.txt" },
        ],
      },
    ],
    [
      "pending file change",
      { type: "fileChange", id: "f", status: "inProgress", changes: [] },
      { id: "f", kind: "tool", toolType: "fileChange", title: "File changes", detail: "Pending changes", status: "inProgress", output: "", changes: [] },
    ],
    [
      "mcp call",
      { type: "mcpToolCall", id: "m", server: "claude", tool: "Read", arguments: { path: "a" }, status: "completed", result: { ok: 1 } },
      { id: "m", kind: "tool", toolType: "mcpToolCall", title: "Tool: claude / Read", detail: '{\n  "path": "a"\n}', status: "completed", output: '{"ok":1}' },
    ],
    [
      "mcp call error",
      { type: "mcpToolCall", id: "m", server: "s", status: "failed", error: "boom" },
      { id: "m", kind: "tool", toolType: "mcpToolCall", title: "Tool: s", detail: "", status: "failed", output: "boom" },
    ],
    [
      "collaboration",
      { type: "collabAgentToolCall", id: "k", tool: "spawn", senderThreadId: "t1", receiverThreadIds: ["t2", "t3"], prompt: "go", agentsStates: { t2: { status: "running" }, t3: "" }, status: "completed" },
      { id: "k", kind: "tool", toolType: "collabToolCall", title: "Collab: spawn", detail: "From t1 → t2, t3", status: "completed", output: "go\n\nt2: running\nt3" },
    ],
    ["web search", { type: "webSearch", id: "w", query: "vite" }, { id: "w", kind: "tool", toolType: "webSearch", title: "Web search", detail: "vite", status: "", output: "" }],
    ["image view", { type: "imageView", id: "i", path: "/a.png" }, { id: "i", kind: "tool", toolType: "imageView", title: "Image view", detail: "/a.png", status: "", output: "" }],
    ["review start", { type: "enteredReviewMode", id: "v", review: "changes" }, { id: "v", kind: "review", state: "started", text: "changes" }],
    ["review end", { type: "exitedReviewMode", id: "v", review: "done" }, { id: "v", kind: "review", state: "completed", text: "done" }],
  ])("%s", (_name, input, expected) => {
    expect(threadItemFromAgentItem(input)).toEqual(expected);
  });
});

describe("user messages", () => {
  it.each([
    [{ text: "  hi  ", images: ["/tmp/a/shot.png?x=1#f", "/tmp/"] }, "[IMG:shot.png] [IMG:image] hi"],
    [{ text: "", images: ["/x/y.jpg"] }, "[IMG:y.jpg]"],
    [{ text: "   " }, "[message]"],
  ])("%j", (args, text) => {
    expect(buildUserMessageItem({ id: "u", ...args }).text).toBe(text);
  });
});

describe("echoed text", () => {
  const reasoning = (summary: string, content = ""): ThreadItem => ({ id: "r", kind: "reasoning", summary, content });
  const answer = (text: string): ThreadItem => ({ id: "a", kind: "message", role: "assistant", text });

  it("empties reasoning that the next answer begins with", () => {
    const [first] = dropEchoedReasoning([reasoning("Looking at the file"), answer("Looking at the file, I see")]);
    expect(first).toEqual(reasoning("", ""));
    expect(dropEchoedReasoning([reasoning("", "first line long\nmore"), answer("first line long enough")])[0]).toEqual(reasoning("", ""));
    expect(dropEchoedReasoning([reasoning("", "short\nmore"), answer("short answer")])[0]).toEqual(reasoning("", "short\nmore"));
  });

  it.each([
    ["a 50-character answer the reasoning begins with", "x".repeat(50), "x".repeat(50) + " and more thinking", true],
    ["a 30-character answer that only begins the reasoning", "y".repeat(30), "y".repeat(30) + " more", false],
    ["a 30-character answer equal to the reasoning", "z".repeat(30), "z".repeat(30), true],
    ["an answer a little longer than a long reasoning", "w".repeat(45) + " plus", "w".repeat(45), true],
  ])("drops %s: %s", (_name, message, thought, dropped) => {
    const items = dropEchoedAssistantMessages([reasoning(thought), answer(message)]);
    expect(items.length).toBe(dropped ? 1 : 2);
  });
});
