import { describe, expect, it } from "vitest";
import { cleanRunError, cloudRowTexts, cloudTaskTitle, githubWebUrl, isRunWorking, runBlocks, runError, type CloudTask } from "./cloudModel";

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

  it("builds the transcript: branch step, text, one row per tool id, follow-ups and pull requests", () => {
    const blocks = runBlocks("Fix it", [
      { type: "run.branch", branchName: "cloud/fix" },
      { type: "agent.stdout", chunk: "Looking\n\n\n\nat it" },
      { type: "agent.tool", id: "1", name: "Bash", input: { command: "ls" } },
      { type: "agent.tool", id: "1", name: "Bash", input: { command: "ls -la" } },
      { type: "run.pr", number: 4, url: "https://github.com/o/r/pull/4" },
      { type: "user.message", text: "also docs" },
      { type: "agent.stdout", chunk: "Done" },
    ]);
    expect(blocks).toEqual([
      { kind: "user", text: "Fix it" },
      { kind: "step", text: "created a branch cloud/fix", done: true },
      { kind: "text", text: "Looking\n\nat it" },
      { kind: "tools", tools: [{ name: "Bash", detail: "ls -la" }] },
      { kind: "step", text: "opened pull request #4", done: true, url: "https://github.com/o/r/pull/4" },
      { kind: "user", text: "also docs" },
      { kind: "text", text: "Done" },
    ]);
  });
});
