import { describe, expect, it } from "vitest";
import { parseAgentOutput, runTool, toolDetail, unwrapCommand } from "./runOutput";

// Segments as short marks: "t:text" or "g:Name detail|Name detail".
const shape = (text: string) =>
  parseAgentOutput(text).map((segment) =>
    segment.kind === "text" ? `t:${segment.text}` : `g:${segment.tools.map((tool) => `${tool.name} ${tool.detail}`.trim()).join("|")}`,
  );

describe("tool names and details", () => {
  it.each([
    ["bash", "Bash", "bash"],
    ["SHELL", "Shell", "bash"],
    ["ls", "LS", "read"],
    ["list", "List", "read"],
    ["multiedit", "MultiEdit", "write"],
    ["applypatch", "ApplyPatch", "write"],
    ["webfetch", "WebFetch", "globe"],
    ["WEBSEARCH", "WebSearch", "search"],
    ["todowrite", "TodoWrite", "todo"],
    ["agent", "Agent", "tool"],
    ["notebookedit", "NotebookEdit", "tool"],
    ["mcp__x__y", "mcp__x__y", "tool"],
    ["  ", "Tool", "tool"],
  ])("%s is written %s with the %s icon", (name, written, kind) => {
    expect(runTool(name, "")).toEqual({ name: written, detail: "", kind });
  });

  it.each<[string, unknown, unknown, string]>([
    ["Read", "  raw text  ", "", "  raw text  "],
    ["Bash", { command: "/bin/bash -lc 'npm test' in /work/app" }, "", "npm test"],
    ["Shell", { cmd: "sh -lc \"make\"" }, "", "make"],
    ["Grep", { regex: "", query: " needle " }, "", "needle"],
    ["Glob", { glob_pattern: "**/*.ts" }, "", "**/*.ts"],
    ["WebFetch", { href: "https://example.com" }, "", "https://example.com"],
    ["WebSearch", { q: "vite" }, "", "vite"],
    ["Task", { prompt: "p", title: "Explore" }, "", "Explore"],
    ["TodoWrite", { todos: [] }, "", "todos"],
    ["Edit", { target_file: "src/a.ts", command: "x" }, "", "src/a.ts"],
    ["Read", {}, "first line\nsecond", "first line"],
    ["Read", {}, "y".repeat(90), `${"y".repeat(80)}…`],
    ["Read", null, null, ""],
  ])("%s with %j", (name, input, output, want) => {
    expect(toolDetail(name, input, output)).toBe(want);
  });

  it("unwraps only a shell wrapper", () => {
    expect(unwrapCommand("bash -lc 'echo a' in /repo")).toBe("echo a");
    expect(unwrapCommand("grep in src")).toBe("grep in src");
  });
});

describe("agent output", () => {
  it.each<[string, string, string[]]>([
    [
      "a JSON message stream: text, tool calls once by id, the result only without text",
      [
        JSON.stringify({ type: "system", subtype: "init" }),
        JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: "Looking." }, { type: "tool_use", id: "a", name: "read", input: { file_path: "x.ts" } }] } }),
        JSON.stringify({ type: "assistant", message: { content: [{ type: "tool_use", id: "a", name: "Read", input: { file_path: "x.ts" } }, { type: "tool_use", id: "b", name: "Bash", input: { command: "ls" } }] } }),
        JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: "Done." }] } }),
        JSON.stringify({ type: "result", result: "Done." }),
      ].join("\n"),
      ["t:Looking.", "g:Read x.ts|Bash ls", "t:Done."],
    ],
    ["a stream of only a result", JSON.stringify({ type: "result", result: "All set" }), ["t:All set"]],
    ["JSON lines that are not a message stream stay text", '{"a":1}\n{"b":2}', ['t:{"a":1}\n{"b":2}']],
    [
      "Codex's terminal output: banner, headers, thinking and command output left out",
      [
        "OpenAI Codex v0.40",
        "--------",
        "workdir: /repo",
        "model: gpt-5",
        "--------",
        "user",
        "Fix the bug",
        "thinking",
        "**Planning**",
        "exec",
        "bash -lc 'rg -n bug src' in /repo",
        " succeeded in 30ms:",
        "src/a.ts:1:bug",
        "codex",
        "I fixed it.",
        "tokens",
        "tokens used: 1,234",
      ].join("\n"),
      ["g:Bash rg -n bug src", "t:I fixed it."],
    ],
    [
      "Claude Code's terminal output: bullets, counts and output lines",
      "\u001b[1m⏺\u001b[0m I'll read it.\n⏺ Read(file_path: \"src/app.ts\")\n  ⎿  Read 12 lines\n⏺ Grep(pattern: \"todo\") Found 3 matches ⏺ Bash(npm test)\n  ⎿  ok\n\n⏺ All tests pass.",
      ["t:I'll read it.", "g:Read src/app.ts|Grep todo|Bash npm test", "t:All tests pass."],
    ],
    [
      "a progress line keeps only what follows its last carriage return; spinners and box lines go",
      "⠋\r⠙\rWorking\r\r\nDone\n╭────╮\n│ hi │\n╰────╯",
      ["t:Working\nDone\n│ hi │"],
    ],
    ["prose that starts with a tool's name stays prose", "Read the docs first.\nList of changes:", ["t:Read the docs first.\nList of changes:"]],
    ["a bulleted name with a detail is a call", "● Edit src/a.ts (4 lines removed)\nThen done.", ["g:Edit src/a.ts", "t:Then done."]],
    [
      "what `codex exec` 0.172 printed for a turn with one command (its closing count and repeated answer left out)",
      [
        "Reading additional input from stdin...",
        "OpenAI Codex v0.172.0",
        "--------",
        "workdir: /work/repo",
        "model: fake-model",
        "provider: fake",
        "approval: never",
        "sandbox: read-only",
        "reasoning effort: none",
        "reasoning summaries: none",
        "session id: 01a282ff-681b-72a1-b029-e61b0fdf75f0",
        "--------",
        "user",
        "List the files",
        "warning: Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.",
        "exec",
        "/bin/bash -lc 'ls -la' in /work/repo",
        " succeeded in 494ms:",
        "total 16",
        "-rw-r--r-- 1 root root    4 Dec 17 07:55 README.md",
        "",
        "codex",
        "There is a README.",
        "tokens used",
        "30",
        "There is a README.",
        "",
      ].join("\n"),
      ["g:Bash ls -la", "t:There is a README."],
    ],
    ["an exec line is a command", "exec /bin/sh -lc 'ls' in /tmp\nout\ncodex\nok", ["g:Bash ls", "t:ok"]],
  ])("%s", (_name, text, want) => {
    expect(shape(text)).toEqual(want);
  });
});
