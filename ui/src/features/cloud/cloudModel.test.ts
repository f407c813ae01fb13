import { describe, expect, it } from "vitest";
import { cleanRunError, cloudRowTexts, cloudTaskTitle, githubWebUrl, isRunWorking, lastTurnGroup, runBlocks, runError, runStartedAt, type CloudTask } from "./cloudModel";
import type { CloudRunEvent } from "./cloudRunStore";

const task = (fields: Partial<CloudTask> = {}): CloudTask => ({ id: "t", title: "Fix it", status: "active", repoName: "app", prUrl: null, createdAt: "", ...fields });

describe("cloud model", () => {
  it.each([
    { remote: "git@github.com:octo/app.git", want: "https://github.com/octo/app" },
    { remote: "ssh://git@github.com/octo/app.git/", want: "https://github.com/octo/app" },
    { remote: "https://github.com/octo/app", want: "https://github.com/octo/app" },
    { remote: "https://gitlab.com/octo/app.git", want: null },
    { remote: "https://github.com/", want: null },
    { remote: "", want: null },
  ])("GitHub address of $remote", ({ remote, want }) => {
    expect(githubWebUrl(remote)).toBe(want);
  });

  it.each([
    { t: task({ status: "failed", progressLabel: "Working" }), status: "Failed" },
    { t: task({ progressLabel: "Planning" }), status: "Planning" },
    { t: task(), status: "Working" },
    { t: task({ status: "done", prUrl: "https://github.com/o/r/pull/1" }), status: "PR ready" },
    { t: task({ status: "complete" }), status: "Done" },
  ])("row status $status", ({ t, status }) => {
    expect(cloudRowTexts(t).status).toBe(status);
  });

  it("names untitled work and a task without repository", () => {
    expect(cloudRowTexts(task({ title: "  ", repoName: null }))).toEqual({ title: "Untitled work", status: "Working", repo: "Cloud" });
    expect(cloudTaskTitle("x".repeat(80))).toHaveLength(60);
    expect(cloudTaskTitle("   ")).toBe("Untitled work");
  });

  it("cleans run errors", () => {
    const page = `Bad gateway <!DOCTYPE html><html><body>${"x".repeat(500)}</body></html>`;
    expect(cleanRunError(page)).toBe("Bad gateway");
    expect(cleanRunError(`<b>${"y".repeat(400)}</b>`)).toBe(`${"y".repeat(280)}…`);
    expect(cleanRunError("ERR_NGROK_3200 tunnel")).toBe("Vimstead is unreachable. The ngrok tunnel is offline.");
    expect(cleanRunError("\u001b[31m\u001b[0m")).toBe("Cloud run failed.");
    expect(runError(task(), [{ type: "run.status", status: "failed", error: "<p>no  space</p>" }])).toBe("no space");
    expect(runError(task({ status: "failed" }), [])).toBe("Cloud run failed.");
    expect(runError(task(), [])).toBeNull();
  });

  it("tells whether the run works from the newest status or follow-up", () => {
    expect(isRunWorking(task(), [{ type: "run.status", status: "running" }, { type: "run.status", status: "finished" }])).toBe(false);
    expect(isRunWorking(task(), [{ type: "run.status", status: "finished" }, { type: "user.message", text: "more" }])).toBe(true);
    expect(isRunWorking(task({ status: "done" }), [])).toBe(false);
  });

  // Blocks as short marks: "u:text", "t:text", "g:Name detail|Name detail", "s:step text".
  const shape = (prompt: string, events: CloudRunEvent[]) =>
    runBlocks(prompt, events).map((block) => {
      if (block.kind === "tools") return `g:${block.tools.map((tool) => `${tool.name} ${tool.detail}`.trim()).join("|")}`;
      if (block.kind === "steps") return `s:${block.steps.map((step) => `${step.text}${step.state === "loading" ? " (loading)" : ""}`).join("|")}`;
      return `${block.kind === "user" ? "u" : "t"}:${block.text}`;
    });

  it.each<[string, CloudRunEvent[], string[]]>([
    [
      "one group per turn, where its first tool stood; text after tools stays text",
      [
        { type: "run.branch", branchName: "cloud/fix" },
        { type: "agent.stdout", chunk: "Looking\n\n\n\nat it" },
        { type: "agent.tool", id: "1", name: "bash", input: { command: "bash -lc 'ls -la' in /work" } },
        { type: "agent.stdout", chunk: "Found it." },
        { type: "agent.tool", id: "2", name: "Read", input: { file_path: "src/a.ts" } },
        { type: "agent.stdout", chunk: "Fixed." },
      ],
      ["u:Fix it", "s:created a branch cloud/fix", "t:Looking\n\nat it", "g:Bash ls -la|Read src/a.ts", "t:Found it.", "t:Fixed."],
    ],
    [
      "a repeated call updates its row while its group is open, not after text",
      [
        { type: "agent.tool", id: "1", name: "Grep", input: { pattern: "fo" } },
        { type: "agent.tool", id: "1", name: "Grep", input: { pattern: "foo" } },
        { type: "agent.tool", id: "1", name: "Grep", input: {} },
        { type: "agent.stdout", chunk: "Hm." },
        { type: "agent.tool", id: "1", name: "Grep", input: { pattern: "bar" } },
      ],
      ["u:Fix it", "s:creating a branch... (loading)", "g:Grep foo", "t:Hm."],
    ],
    [
      "follow-ups split the turns; pull requests follow the first turn",
      [
        { type: "agent.tool", id: "1", name: "Write", input: { file_path: "README.md" } },
        { type: "run.pr", number: 4, url: "https://github.com/o/r/pull/4", title: "Docs" },
        { type: "user.message", text: "also docs" },
        { type: "agent.tool", id: "1", name: "Edit", input: { path: "docs/a.md" } },
        { type: "run.status", status: "failed", error: "boom" },
      ],
      ["u:Fix it", "g:Write README.md", "s:opened pull request #4", "u:also docs", "g:Edit docs/a.md"],
    ],
    [
      "without tool events each turn's output is parsed",
      [
        { type: "agent.stdout", chunk: "codex\nI will look.\nexec\n" },
        { type: "agent.stdout", chunk: "bash -lc 'rg foo' in /repo\n succeeded in 20ms:\nsrc/a.ts\ncodex\nDone." },
        { type: "user.message", text: "more" },
        { type: "agent.stdout", chunk: "⏺ Read(src/b.ts)\n  ⎿  Read 20 lines\nAll good." },
      ],
      ["u:Fix it", "s:creating a branch... (loading)", "t:I will look.", "g:Bash rg foo", "t:Done.", "u:more", "g:Read src/b.ts", "t:All good."],
    ],
  ])("%s", (_name, events, want) => {
    expect(shape("Fix it", events)).toEqual(want);
  });

  it("carries the opened pull request for its card, and names one without a number by its title", () => {
    const steps = runBlocks("x", [
      { type: "run.pr", number: 4, url: "https://github.com/o/r/pull/4", title: "Docs" },
      { type: "run.pr", title: "Other" },
    ]).flatMap((block) => (block.kind === "steps" ? block.steps : []));
    expect(steps.map((step) => [step.text, step.pullRequest ?? null])).toEqual([
      ["creating a branch...", null],
      ["opened pull request #4", { number: 4, url: "https://github.com/o/r/pull/4", title: "Docs", status: "OPEN" }],
      ["opened pull request Other", null],
    ]);
  });

  it("gives the live label to the last turn's group only", () => {
    const tools = [{ type: "agent.tool", id: "1", name: "Read", input: "a" }];
    expect(lastTurnGroup(runBlocks("x", [...tools, { type: "agent.stdout", chunk: "text" }]))).toBe(2);
    expect(lastTurnGroup(runBlocks("x", [...tools, { type: "user.message", text: "more" }]))).toBe(-1);
  });

  it.each([
    { name: "the first event's time", events: [{ type: "run.sandbox", ts: "2026-03-01T10:00:00Z" }], createdAt: "2026-01-01 00:00:00", want: "2026-03-01T10:00:00.000Z" },
    { name: "the task's creation, read as UTC", events: [], createdAt: "2026-01-01 09:30:05", want: "2026-01-01T09:30:05.000Z" },
    { name: "nothing to go by", events: [], createdAt: "", want: null },
  ])("starts the working clock at $name", ({ events, createdAt, want }) => {
    const started = runStartedAt(task({ createdAt }), events);
    expect(started === null ? null : new Date(started).toISOString()).toBe(want);
  });
});
