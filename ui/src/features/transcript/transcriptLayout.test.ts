import { describe, expect, it } from "vitest";
import { carriesReviewComments } from "../../lib/reviewComments";
import type { ThreadItem, ToolItem } from "../threads";
import {
  foldsUserMessage,
  groupIcons,
  groupSummary,
  emptyLayout,
  isRun,
  layoutEntries,
  liveLabel,
  reasoningRow,
  relativePath,
  relayout,
  shellTokens,
  shorten,
  stepView,
  takeChangedFrom,
  tokenCount,
  toolRow,
  withoutCdPrefix,
  withoutShellWrapper,
} from "./transcriptLayout";

const user = (id: string, text = "do it"): ThreadItem => ({ id, kind: "message", role: "user", text });
const answer = (id: string, text = "done"): ThreadItem => ({ id, kind: "message", role: "assistant", text });
const thought = (id: string): ThreadItem => ({ id, kind: "reasoning", summary: "thinking", content: "" });
const command = (id: string, cmd = "ls"): ToolItem => ({ id, kind: "tool", toolType: "commandExecution", title: `Command: ${cmd}`, detail: "/repo", status: "completed", output: "" });
const mcp = (name: string, args: unknown = {}, id = "m"): ToolItem => ({
  id,
  kind: "tool",
  toolType: "mcpToolCall",
  title: `Tool: claude / ${name}`,
  detail: typeof args === "string" ? args : JSON.stringify(args, null, 2),
  status: "completed",
  output: "",
});
const setup = (id: string, text = "step", state = "done"): ThreadItem => ({ id, kind: "setup", text, state });

// Entries as short marks: "g:c1,r1" for a group, "s:a,b" for a setup run, the id for a single item.
const shape = (items: ThreadItem[]) =>
  layoutEntries(items).map((entry) =>
    isRun(entry) ? `${entry.type === "group" ? "g" : "s"}:${entry.items.map((item) => item.id).join(",")}` : entry.id,
  );

describe("grouping", () => {
  it.each<[string, ThreadItem[], string[]]>([
    ["tool calls between answers join one group", [user("u"), command("c1"), answer("a1"), command("c2"), answer("a2"), command("c3")], ["u", "g:c1,c2,c3", "a1", "a2"]],
    ["a user message ends the span", [user("u1"), thought("r1"), command("c1"), user("u2"), command("c2")], ["u1", "g:r1,c1", "u2", "g:c2"]],
    ["setup items in a row form one run and end the span", [setup("branch"), setup("session"), command("c1"), setup("pr-push"), command("c2")], ["s:branch,session", "g:c1", "s:pr-push", "g:c2"]],
    [
      "hidden items are left out",
      [
        user("u"),
        answer("blank", "  "),
        setup("agent-finished-1", "x"),
        setup("s2", "Finished work"),
        setup("s3", " follow-up needed "),
        setup("s4", "Supervisor prompt"),
        mcp("ask_user-question"),
        mcp("AskUserQuestion", {}, "m2"),
        answer("a"),
      ],
      ["u", "a"],
    ],
    ["errors and reviews keep their place around the group", [command("c1"), { id: "e", kind: "error", text: "x" }, thought("r1")], ["g:c1,r1", "e"]],
  ])("%s", (_name, items, expected) => {
    expect(shape(items)).toEqual(expected);
  });

  it("a carried layout keeps the previous entries that show the same items, and only those", () => {
    const [u, c1, a1, c2] = [user("u"), command("c1"), answer("a1"), command("c2")];
    const layout = relayout(emptyLayout(), [u, c1, a1], 0);
    const before = [...layout.entries];
    takeChangedFrom(layout);
    relayout(layout, [u, c1, answer("a1", "done!")], 2);
    expect(layout.entries[0]).toBe(before[0]);
    expect(layout.entries[1]).toBe(before[1]);
    expect(layout.entries[2]).toMatchObject({ text: "done!" });
    expect(takeChangedFrom(layout)).toBe(2);
    // A tool joining the group makes a new group entry; the answer after it stays.
    const streamed = [...layout.entries];
    relayout(layout, [u, c1, layout.items.at(2)!, c2], 3);
    expect(layout.entries[1]).not.toBe(streamed[1]);
    expect(layout.entries[1]).toMatchObject({ items: [c1, c2] });
    expect(streamed[1]).toMatchObject({ items: [c1] });
    expect(layout.entries[2]).toBe(streamed[2]);
    expect(takeChangedFrom(layout)).toBe(1);
  });

  it("lays out a changed tail as a full layout would, item after item", () => {
    // A fixed pseudo-random walk: appends of every kind, items changed in place (text grown, a blank answer
    // filled, a step finished), items taken off the end; after each step the carried layout must equal a
    // fresh one, and every entry before the reported change must be the very entry drawn before.
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const make = (id: string): ThreadItem => {
      switch (random(6)) {
        case 0:
          return user(id);
        case 1:
          return answer(id, random(3) === 0 ? "" : "text");
        case 2:
          return thought(id);
        case 3:
          return command(id);
        case 4:
          return setup(id, "step", random(2) ? "loading" : "done");
        default:
          return { id, kind: "error", text: "x" };
      }
    };
    const changed = (item: ThreadItem): ThreadItem => {
      if (item.kind === "message") return { ...item, text: `${item.text}+` };
      if (item.kind === "setup") return { ...item, state: "done" };
      return { ...item };
    };
    let items: ThreadItem[] = [];
    const layout = emptyLayout();
    for (let step = 0; step < 250; step += 1) {
      const next = [...items];
      const action = random(10);
      if (action < 6 || next.length === 0) next.push(make(`i${step}`));
      else if (action < 9) {
        const at = next.length - 1 - random(Math.min(next.length, 12));
        next[at] = changed(next[at]);
      } else next.length -= 1 + random(Math.min(next.length, 3));
      let from = 0;
      while (from < Math.min(items.length, next.length) && items[from] === next[from]) from += 1;
      const before = [...layout.entries];
      relayout(layout, next, from);
      const changedFrom = takeChangedFrom(layout);
      const fresh = layoutEntries(next);
      const marks = (entries: typeof fresh) => entries.map((entry) => (isRun(entry) ? `${entry.type}:${entry.items.map((item) => item.id).join(",")}` : `${entry.id}=${items.indexOf(entry)}:${next.indexOf(entry)}`)).join(" ");
      expect(marks(layout.entries)).toBe(marks(fresh));
      const kept = layout.entries.slice(0, changedFrom).every((entry, index) => entry === before[index]);
      expect(kept).toBe(true);
      expect(layout.loadingSteps).toBe(next.filter((item) => item.kind === "setup" && item.state === "loading").length);
      items = next;
    }
  });

  it("summarises and lists each kind once", () => {
    expect(groupSummary({ toolCount: 1, reasoningCount: 0 })).toBe("1 tool call");
    expect(groupSummary({ toolCount: 3, reasoningCount: 2 })).toBe("3 tool calls, 2 thinking");
    expect(groupSummary({ toolCount: 0, reasoningCount: 1 })).toBe("1 thinking");
    const items = [thought("r"), command("c"), mcp("Read"), mcp("Bash"), mcp("Grep"), mcp("Glob"), mcp("TodoWrite"), mcp("Task"), mcp("Edit"), mcp("WebFetch"), command("c2")];
    expect(groupIcons(items)).toEqual(["reasoning", "bash", "read", "grep", "glob", "todo", "task", "write"]);
  });
});

describe("texts of tools", () => {
  it.each([
    ["/bin/bash -lc 'npm test'", "npm test"],
    ['zsh -lc "cd /repo && make"', "cd /repo && make"],
    ["bash.exe -lc 'x'", "x"],
    ["npm test", "npm test"],
    ['/bin/bash -lc "echo \\"changed\\" > a.txt"', 'echo "changed" > a.txt'],
    ['bash -lc "echo \\$HOME \\\\n"', "echo $HOME \\n"],
    ["bash -lc 'echo '\\''hi'\\'''", "echo 'hi'"],
  ])("unwraps %s", (wrapped, bare) => {
    expect(withoutShellWrapper(wrapped)).toBe(bare);
  });

  it("drops a leading cd and shortens", () => {
    expect(withoutCdPrefix("cd /repo && make all")).toBe("make all");
    expect(withoutCdPrefix('cd "/a b"; ls')).toBe("ls");
    expect(shorten("a  b\n c", 10)).toBe("a b c");
    expect(shorten("abcdefghijk", 5)).toBe("abcd…");
  });

  it.each([
    ["/repo", "/repo", "."],
    ["/repo/src/a.ts", "/repo/", "src/a.ts"],
    ["/home/u/.korvanth/worktrees/proj/feat/src/a.ts", "/repo", "src/a.ts"],
    ["/x/node/packages/ui/a.ts", "/repo", "packages/ui/a.ts"],
    ["/x/y/lib/a.ts", "/repo", "lib/a.ts"],
    ["/etc/hosts", "/repo", "/etc/hosts"],
  ])("shows %s in %s as %s", (path, workspace, shown) => {
    expect(relativePath(path, workspace)).toBe(shown);
  });

  it.each<[string, ToolItem, string]>([
    ["command", command("c", "/bin/bash -lc 'cd /repo && npm run build'"), "Bash npm run build"],
    ["empty command", { ...command("c"), title: "Command" }, "Command"],
    ["file change", { id: "f", kind: "tool", toolType: "fileChange", title: "File changes", status: "", changes: [{ path: "/r/a.ts" }, { path: "/r/b.ts" }, { path: "c" }] }, "Edited a.ts +2"],
    ["no changes", { id: "f", kind: "tool", toolType: "fileChange", title: "File changes", status: "", changes: [] }, "Edited changes"],
    ["web search", { id: "w", kind: "tool", toolType: "webSearch", title: "Web search", detail: "vite plugins", status: "" }, "Searched vite plugins"],
    ["image", { id: "i", kind: "tool", toolType: "imageView", title: "Image view", detail: "", status: "" }, "Read image"],
    ["mcp bash", mcp("Bash", { command: "cd x && ls" }), "Bash ls"],
    ["mcp grep", mcp("Grep", { pattern: "TODO" }), "Grep TODO"],
    ["mcp todo", mcp("TodoWrite", { todos: [] }), "Updating todos"],
    ["mcp task", mcp("Task", { description: "look around" }), "Task look around"],
    ["mcp fetch", mcp("WebFetch", { url: "https://x.y" }), "Fetch https://x.y"],
    ["mcp read", mcp("Read", { file_path: "/repo/src/a.ts" }), "Read src/a.ts"],
    ["mcp edit", mcp("Edit", { input: { filePath: "file:///repo/a%20b.ts" } }), "Edit a b.ts"],
    ["mcp other", mcp("lint", { path: "src" }), "Lint src"],
    ["mcp without name", { ...mcp("x"), title: "Something" }, "Something"],
  ])("live label of %s", (_name, item, label) => {
    expect(liveLabel(item, "/repo")).toBe(label);
  });

  it.each<[string, ToolItem, boolean, Partial<ReturnType<typeof toolRow>>]>([
    ["command in a group", command("c", "bash -lc 'cd /repo && ls -la'"), true, { label: "", pill: "cd /repo && ls -la" }],
    ["web search", { id: "w", kind: "tool", toolType: "webSearch", title: "Web search", detail: "q", status: "" }, true, { label: "Searched", pill: "q" }],
    ["image view", { id: "i", kind: "tool", toolType: "imageView", title: "Image view", detail: "/a/b.png", status: "" }, true, { label: "Read", pill: "b.png" }],
    ["grep", mcp("Grep", { pattern: "x", path: "/repo/src" }), true, { label: "Grep", pill: "x · src" }],
    ["glob", mcp("Glob", { glob_pattern: "**/*.ts" }), true, { label: "Glob", pill: "**/*.ts" }],
    ["todos", mcp("TodoWrite", { todos: [{ content: "a" }, { content: "b" }] }), true, { label: "Todos", pill: "2 items" }],
    ["unparsable todos", mcp("TodoWrite", "not json"), true, { label: "Todos", pill: "not json" }],
    ["task", mcp("Task", { subagent_type: "explorer" }), true, { label: "", pill: "explorer" }],
    ["fetch", mcp("WebFetch", { href: "https://a" }), true, { label: "Fetch", pill: "https://a" }],
    ["write without path", mcp("Write", { content: "x" }), true, { label: "Write", pill: "—" }],
    ["other named like its value", mcp("lint", { name: "lint", glob: "*.css" }), true, { label: "Lint", pill: "*.css" }],
    ["search", mcp("code_search", { query: "main" }), true, { label: "Searched", pill: "main" }],
  ])("row of %s", (_name, item, inGroup, expected) => {
    expect(toolRow(item, inGroup, "/repo")).toMatchObject(expected);
  });

  it("draws a command outside a group as a command row that opens on its output", () => {
    expect(toolRow(command("c", "bash -lc 'cd /repo && make'"), false, "/repo").command).toEqual({ title: "make", command: "cd /repo && make", canOpen: true });
    expect(toolRow(mcp("Bash", { command: "ls", description: "List files" }), false).command).toEqual({ title: "List files", command: "ls", canOpen: false });
  });

  it("reads todo statuses", () => {
    const row = toolRow(mcp("TodoWrite", { todos: [{ content: "a", status: "in progress" }, { text: "b", status: "completed" }, { title: "c", status: "blocked_on_x" }, { content: "d" }] }), true);
    expect(row.details).toMatchObject({ type: "todos", todos: [{ text: "a", status: "In progress" }, { text: "b", status: "Done" }, { text: "c", status: "blocked on x" }, { text: "d", status: "Pending" }] });
  });

  it("colours shell words", () => {
    const types = shellTokens("git log -n 3 --oneline ./src | grep -v 'x y' > out.txt 2>&1")
      .filter((token) => token.type !== "space")
      .map((token) => `${token.text}=${token.type}`);
    expect(types).toEqual(["git=command", "log=text", "-n=flag", "3=number", "--oneline=flag", "./src=path", "|=operator", "grep=command", "-v=flag", "'x y'=text", ">=operator", "out.txt=text", "2>&1=operator"]);
  });
});

describe("reasoning, messages and the status line", () => {
  it.each([
    ["**Reading** the `config`\n\nthen [docs](https://x) more", "", "Reading the config", "then [docs](https://x) more"],
    ["", "\n\nfrom content", "from content", ""],
    ["", "", "Reasoning", ""],
    ["x".repeat(90), "", `${"x".repeat(80)}…`, ""],
  ])("reasoning %j", (summary, content, pill, details) => {
    expect(reasoningRow({ id: "r", kind: "reasoning", summary, content })).toEqual({ pill, details });
  });

  it.each([
    ["ten short lines fold", Array.from({ length: 10 }, (_, i) => `line ${i}`).join("\n"), true],
    ["nine do not", Array.from({ length: 9 }, (_, i) => `line ${i}`).join("\n"), false],
    ["a long message folds", "x".repeat(600), true],
    ["an image token never folds", `[IMG:a.png] ${"x\n".repeat(20)}`, false],
    ["review comments fold", "Please address these code review comments on the current changes:\n\nfix", true],
  ])("%s", (_name, text, folds) => {
    expect(foldsUserMessage(text)).toBe(folds);
  });

  it.each([
    ["### `src/a.ts` (Line 4)\nrename this", true],
    ["src/a.ts (Lines 4-9): tidy up", true],
    ["Please address these new pull request review comments:\n- x", true],
    ["just a question (Line of thought)", false],
  ])("%j carries review comments: %s", (text, expected) => {
    expect(carriesReviewComments(text)).toBe(expected);
  });

  it("counts tokens and names steps", () => {
    expect([999, 1000, 1250, 1_000_000, 2_450_000].map(tokenCount)).toEqual(["999", "1k", "1.3k", "1M", "2.5M"]);
    expect(stepView({ id: "branch", text: "created a branch feat/x", state: "done" })).toEqual({ label: "created a branch", detail: "feat/x" });
    expect(stepView({ id: "branch", text: "failed to create branch", state: "error" })).toEqual({ label: "failed to create branch", detail: "" });
    expect(stepView({ id: "session", text: "failed to spawn session", state: "error" })).toEqual({ label: "failed to spawn session", detail: "" });
    expect(stepView({ id: "task-setup-branch", text: "x", state: "loading" }).label).toBe("creating a branch");
    expect(stepView({ id: "session", text: "spawn session", state: "done", detail: "gpt-5" })).toEqual({ label: "spawn session", detail: "gpt-5" });
    expect(stepView({ id: "pr-create-1", text: "opened #42", state: "done" })).toEqual({ label: "opened pull request", detail: "#42" });
    expect(stepView({ id: "other", text: "copying files", state: "done", detail: "3" })).toEqual({ label: "copying files", detail: "3" });
    expect(stepView({ id: "supervisor-understand-1", text: "understood the task", state: "done", verificationItems: ["a"] }).detail).toBe("1 verification check");
    expect(stepView({ id: "supervisor-understand", text: "x", state: "done", verificationItems: [{ text: "a" }, "b"] }).detail).toBe("2 verification checks");
  });
});
