// The transcript's scrolling and live tool group against a stored thread and pushed agent events: a
// long thread opens at its end and follows streamed text while the reader stays near the bottom; a
// reader who scrolled up stays where they are; the live group names what its last tool is doing; an answer's copy
// button draws its icon once reached and copies the answer; Claude Code's
// missing key reads as an error with a way to the settings where the key goes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { consoleErrors, openWorkspaceView, startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";

let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

const agent = (message: Record<string, unknown>) => harness.server.emit("app-server-event", { workspace_id: "w1", message });

// A stored thread "t1" of `count` question-and-answer pairs.
function storedThread(count: number, answer = (index: number) => `Answer ${index}\n\n- one\n- two`, extra: Record<string, unknown>[] = []) {
  const items: Record<string, unknown>[] = [...extra];
  for (let index = 0; index < count; index += 1) {
    items.push({ id: `u${index}`, kind: "message", role: "user", text: `Question ${index}` });
    items.push({ id: `a${index}`, kind: "message", role: "assistant", text: answer(index) });
  }
  const messages = items.map((item, sortIndex) => ({ sortIndex, itemId: item.id, kind: item.kind, payloadJson: JSON.stringify(item) }));
  return { branch: { activeSessionId: "t1" }, sessions: [{ id: "t1", title: "Long", updatedAt: 1, messages }] };
}

async function openThread(count: number, answer?: (index: number) => string, extra?: Record<string, unknown>[], over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const opened = await harness.open({
    handlers: {
      list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
      db_branch_history: () => storedThread(count, answer, extra),
      db_session_get_stats: () => null,
      db_session_messages_replace: () => null,
      db_session_messages_update: () => null,
      db_session_update_stats: () => null,
      db_branch_ensure: () => "b1",
      db_session_create: () => null,
      db_session_messages: () => [],
      resume_thread: () => ({ result: { thread: { id: "t1", turns: [] } } }),
      account_rate_limits: () => ({ result: {} }),
      prompts_list: () => [],
      get_git_status: () => ({ branchName: "main" }),
      ...over,
    },
    viewport: { width: 1300, height: 800 },
  });
  await opened.page.locator('[data-connection="open"]').waitFor();
  await openWorkspaceView(opened.page, /alpha/);
  return opened;
}

const scroll = (page: Page) =>
  page.getByTestId("transcript").evaluate((element) => ({ top: element.scrollTop, gap: element.scrollHeight - element.scrollTop - element.clientHeight }));

// Streams `text` into agent message `id` in `parts` deltas.
async function stream(id: string, text: string, parts: number) {
  agent({ method: "item/started", params: { threadId: "t1", item: { type: "agentMessage", id, text: "" } } });
  const size = Math.ceil(text.length / parts);
  for (let at = 0; at < text.length; at += size) {
    agent({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: id, delta: text.slice(at, at + size) } });
    await new Promise((done) => setTimeout(done, 20));
  }
}

const LONG_ANSWER = Array.from({ length: 40 }, (_, line) => `Line ${line} of a long streamed answer.`).join("\n\n");

describe("scrolling", () => {
  it("opens at the end and follows a streamed answer; a reader who scrolled up stays put until back near the bottom", async () => {
    const { page, console: lines } = await openThread(300);
    await page.locator('[data-item-id="a299"]').waitFor();
    await expect.poll(async () => (await scroll(page)).gap).toBeLessThan(2);

    await stream("live1", LONG_ANSWER, 10);
    await expect.poll(() => page.locator('[data-item-id="live1"]').textContent()).toContain("Line 39");
    await expect.poll(async () => (await scroll(page)).gap).toBeLessThan(2);

    // Scrolled up by the wheel: new text does not move the view.
    const box = (await page.getByTestId("transcript").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -1500);
    await expect.poll(async () => (await scroll(page)).gap).toBeGreaterThan(1000);
    await page.waitForTimeout(100);
    const before = (await scroll(page)).top;
    await stream("live2", LONG_ANSWER, 5);
    await page.waitForTimeout(300);
    expect((await scroll(page)).top).toBe(before);

    // Back within reach of the bottom: the view follows again.
    await page.getByTestId("transcript").evaluate((element) => element.scrollTo({ top: element.scrollHeight - element.clientHeight - 60 }));
    await page.waitForTimeout(100);
    await stream("live3", LONG_ANSWER, 5);
    await expect.poll(() => page.locator('[data-item-id="live3"]').textContent()).toContain("Line 39");
    await expect.poll(async () => (await scroll(page)).gap).toBeLessThan(2);
    const unknown = harness.server.calls.map((call) => call.command).filter((command) => !(command in harness.handlers));
    expect(unknown).toEqual([]);
    expect(consoleErrors(lines)).toEqual([]);
  });

  it("a thread too short to scroll shows every item, and the live group names its last tool", async () => {
    const { page } = await openThread(5, (index) => `Answer ${index}`);
    await page.locator('[data-item-id="a4"]').waitFor();
    await expect.poll(() => page.locator("[data-item-id]").count()).toBe(10);
    expect((await scroll(page)).gap).toBeLessThan(2);

    // An answer's copy button draws its icon once reached by the pointer or the keyboard, and keeps the focus.
    const copyIcon = (id: string) => page.locator(`[data-item-id="${id}"]`).getByRole("button", { name: "Copy message" }).locator("svg");
    expect(await copyIcon("a3").count()).toBe(0);
    await page.locator('[data-item-id="a3"] [data-role="assistant"]').hover();
    await expect.poll(() => copyIcon("a3").count()).toBe(1);
    const copyA4 = page.locator('[data-item-id="a4"]').getByRole("button", { name: "Copy message" });
    await copyA4.focus();
    await expect.poll(() => copyIcon("a4").count()).toBe(1);
    expect(await copyA4.evaluate((button) => button === document.activeElement)).toBe(true);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe("Answer 4");

    agent({ method: "turn/started", params: { threadId: "t1", turn: { id: "turn1" } } });
    agent({ method: "item/started", params: { threadId: "t1", item: { type: "reasoning", id: "r1", summary: ["**Looking around**"], content: [] } } });
    agent({ method: "item/started", params: { threadId: "t1", item: { type: "commandExecution", id: "c1", command: "/bin/bash -lc 'cd /repo && npm test'", cwd: "/repo", status: "inProgress" } } });
    const group = page.locator("[data-tool-group]");
    await expect.poll(() => group.textContent()).toContain("1 tool call, 1 thinking · Bash npm test");
    await expect.poll(() => page.locator('[data-status="working"]').textContent()).toMatch(/^0:0\d\s*Working$/);
    agent({ method: "item/completed", params: { threadId: "t1", item: { type: "commandExecution", id: "c1", command: "npm test", cwd: "/repo", status: "completed", aggregatedOutput: "ok" } } });
    agent({ method: "turn/completed", params: { threadId: "t1", turn: { id: "turn1", status: "completed" } } });
    // A finished turn's group is no longer live.
    await expect.poll(() => group.textContent()).toBe("1 tool call, 1 thinking");
  });

  it("work steps: a run of steps with their labels, the checks of a supervisor and the changes of an opened pull request on hover", async () => {
    const checks = ["builds", "tests pass", "lint", "docs", "types", "coverage", "changelog"];
    const diffCalls: unknown[] = [];
    const { page } = await openThread(1, undefined, [
      { id: "branch", kind: "setup", text: "created a branch", branchName: "feat/greet", state: "done" },
      { id: "session", kind: "setup", text: "spawn session", detail: "gpt-5", state: "done" },
      { id: "supervisor-understand-1", kind: "setup", text: "understood the task", state: "done", verificationItems: checks.map((text) => ({ text })) },
      { id: "pr-create-1", kind: "setup", text: "opened a pull request #7", state: "done" },
      { id: "pr-push", kind: "setup", text: "pushing", state: "loading" },
    ], {
      get_github_pull_request_diff: (args) => {
        diffCalls.push(args);
        return [{ path: "a.ts", status: "modified", diff: "@@ -1 +1,2 @@\n-a\n+b\n+c" }];
      },
    });
    const steps = page.locator("[data-steps]");
    await steps.waitFor();
    expect(await steps.locator("li").allTextContents()).toEqual([
      "created a branch·feat/greet",
      "spawn session·gpt-5",
      "understood the task·7 verification checks",
      "opened pull request·#7",
      "pushing",
    ]);
    await steps.getByRole("button", { name: "7 verification checks" }).hover();
    const card = page.getByText("Show 2 more");
    await card.waitFor();
    expect(await page.getByText("coverage").count()).toBe(0);
    await card.click();
    await page.getByText("changelog").waitFor();

    await page.mouse.move(0, 0);
    await steps.getByRole("button", { name: "#7" }).hover();
    await page.getByText("1 file, +2 −1").waitFor();
    expect(diffCalls).toEqual([{ workspaceId: "w1", prNumber: 7 }]);
  });
});

// Stored answers written to break the page (by a prompt injection, say) open with the thread, every time.
describe("hostile messages", () => {
  const NESTED_EMPHASIS = "*a ".repeat(3000) + "x" + " a*".repeat(3000);
  const LONG_MARKDOWN = "**bold words** and more words.\n\n".repeat(200);
  const ANSWERS = [">".repeat(3000), "- ".repeat(1000) + "x", NESTED_EMPHASIS, LONG_MARKDOWN];

  it("each shows as it came, a row that cannot be drawn shows its text, and the rest of the thread draws as ever", async () => {
    // A stored thought whose summary is no text: its row cannot be drawn.
    const corrupt = { id: "corrupt", kind: "reasoning", summary: { injected: true }, content: "" };
    const { page } = await openThread(ANSWERS.length, (index) => ANSWERS[index], [corrupt]);
    const row = (id: string) => page.locator(`[data-item-id="${id}"]`);
    await row("a3").waitFor();
    // Parsed by the worker within its budget, or shown as it came once the budget is spent.
    await expect.poll(() => row("a3").locator("strong").count(), { timeout: 15_000 }).toBe(200);
    await expect.poll(() => row("a2").locator("[data-markdown-plain]").textContent(), { timeout: 15_000 }).toBe(NESTED_EMPHASIS);
    await page.waitForTimeout(2500);
    expect(await row("a2").locator("em").count()).toBe(0);
    // Rows that are drawn late (by the worker, or taller than their first guess) still leave the thread at its end.
    expect((await scroll(page)).gap).toBeLessThanOrEqual(1);
    // The first answers stand far above the end where the thread opens: they are drawn once scrolled to.
    await page.getByTestId("transcript").evaluate((element) => element.scrollTo({ top: 0 }));
    expect(await row("a0").locator("[data-markdown-plain]").textContent()).toBe(ANSWERS[0]);
    expect(await row("a1").locator("[data-markdown-plain]").textContent()).toBe(ANSWERS[1]);
    // Opened, the thought cannot be drawn: its row shows its text, and the page goes on.
    await page.locator("[data-tool-group] button").first().click();
    await expect.poll(() => page.locator("[data-row-fallback]").allTextContents()).toEqual(['{"injected":true}']);
    expect(await row("u0").textContent()).toContain("Question 0");
    expect(await page.getByTestId("page-failure").count()).toBe(0);
  });
});


describe("errors", () => {
  it("Claude Code without a key says where to set one, and its button opens the settings there", async () => {
    const { page } = await openThread(1);
    await page.locator('[data-item-id="a0"]').waitFor();
    agent({ method: "item/completed", params: { threadId: "t1", item: { type: "agentMessage", id: "login1", text: "Not logged in · Please run /login" } } });
    const alert = page.getByTestId("transcript").getByRole("alert");
    await expect.poll(() => alert.textContent()).toContain("Settings › Local Agents");
    await alert.getByRole("button", { name: "Open Settings › Local Agents" }).click();
    await page.getByRole("heading", { name: "Local Agents" }).waitFor();
    expect(await page.getByText("Configure coding agents that run on this computer.").count()).toBe(1);
  });
});
