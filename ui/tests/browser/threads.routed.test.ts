// The thread store's wiring against routed commands and pushed agent events: a first message starts a
// thread and streams, approvals are answered only from their own card, history saves are coalesced
// and reach the backend for every changed thread (and on page close), a prompt that fails to expand
// keeps the draft, and a dropped event socket shows the banner and resynchronises.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { consoleErrors, openWorkspaceView, EMPTY_THREAD_STORE, startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";
import { screenshot } from "./support/screenshots";

let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

const REPO = workspaceRecord("w1", "alpha", { connected: true });
const calls = (command: string) => harness.server.calls.filter((call) => call.command === command);
// History writes in order: the whole thread first, then only what changed.
const saves = () => harness.server.calls.filter((call) => call.command === "db_session_messages_replace" || call.command === "db_session_messages_update");
const agent = (message: Record<string, unknown>) => harness.server.emit("app-server-event", { workspace_id: "w1", message });

// A workspace with its agent commands answered: thread "t1", turn "u1".
function agentHandlers(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return {
    list_workspaces: () => [REPO],
    start_thread: () => ({ result: { thread: { id: "t1" } } }),
    resume_thread: () => ({ result: { thread: { id: "t1", turns: [] } } }),
    send_user_message: () => ({ result: { turn: { id: "u1" } } }),
    respond_to_server_request: () => null,
    remember_approval_rule: () => ({ ok: true, rulesPath: "/x/rules" }),
    account_rate_limits: () => ({ result: {} }),
    prompts_list: () => [{ name: "fix", path: "/p/fix.md", content: "Fix $FILE", description: null, argumentHint: null, scope: "global" }],
    get_git_status: () => ({ branchName: "main" }),
    ...EMPTY_THREAD_STORE,
    turn_interrupt: () => ({}),
    ...over,
  };
}

async function openWorkspace(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const opened = await harness.open({ handlers: agentHandlers(over), viewport: { width: 1300, height: 800 } });
  await opened.page.locator('[data-connection="open"]').waitFor();
  await openWorkspaceView(opened.page, /alpha/);
  return opened;
}

async function send(page: Page, text: string) {
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill(text);
  await box.press("Enter");
}

const transcript = (page: Page) => ({ textContent: () => page.evaluate(() => document.querySelector("[data-testid=transcript]")?.textContent ?? "") });

describe("a turn", () => {
  it("a first message starts a thread, streams the answer and saves the items once after the burst", async () => {
    const { page, console: lines } = await openWorkspace();
    await send(page, "Say hello");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    expect(calls("start_thread")).toHaveLength(1);
    expect(calls("send_user_message")[0].args).toMatchObject({ workspaceId: "w1", threadId: "t1", text: "Say hello" });
    // The session row carries the thread's name from the first write, so an empty thread keeps it after a reload.
    expect(calls("db_session_create")[0].args).toMatchObject({ branchId: "b1", sessionId: "t1", codingAgent: "codex", title: "Agent 1" });
    await expect.poll(() => page.getByRole("textbox", { name: "Message" }).inputValue()).toBe("");
    // The user's message is written whole before the answer streams in.
    await expect.poll(() => saves().length, { timeout: 5000 }).toBe(1);

    agent({ method: "turn/started", params: { threadId: "t1", turn: { id: "u1" } } });
    for (const delta of ["Hel", "Hello", " there"]) agent({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: "a1", delta } });
    await expect.poll(() => transcript(page).textContent()).toContain("Hello there");
    agent({ method: "item/completed", params: { threadId: "t1", item: { type: "agentMessage", id: "a1", text: "Hello there!" } } });
    agent({ method: "turn/completed", params: { threadId: "t1", turn: { id: "u1" } } });
    await expect.poll(() => transcript(page).textContent()).toContain("Hello there!");

    await expect.poll(() => saves().length, { timeout: 5000 }).toBe(2);
    await page.waitForTimeout(1200);
    // One write for the user's message and one after the streamed burst, not one per delta.
    const written = saves();
    expect(written).toHaveLength(2);
    expect(written[0].command).toBe("db_session_messages_replace");
    expect(JSON.parse(written[0].args!.itemsJson as string).map((row: { kind: string }) => row.kind)).toEqual(["message"]);
    // The second write holds only the answer, at its place after the user's message.
    expect(written[1]).toMatchObject({ command: "db_session_messages_update", args: { count: 2, storedCount: 1 } });
    const answer = JSON.parse(written[1].args!.itemsJson as string);
    expect(answer).toHaveLength(1);
    expect(answer[0]).toMatchObject({ sortIndex: 1, kind: "message", payloadJson: { id: "a1", role: "assistant", text: "Hello there!" } });
    expect(consoleErrors(lines)).toEqual([]);
  });

  it("saves a thread that changed in the background, and never a placeholder thread", async () => {
    const { page } = await openWorkspace();
    await send(page, "first");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    agent({ method: "item/completed", params: { threadId: "other", item: { type: "agentMessage", id: "b1", text: "background work" } } });
    agent({ method: "item/completed", params: { threadId: "pending-9", item: { type: "agentMessage", id: "p1", text: "placeholder" } } });
    await expect.poll(() => saves().map((call) => call.args!.sessionId), { timeout: 5000 }).toContain("other");
    await page.waitForTimeout(1000);
    expect(saves().map((call) => call.args!.sessionId)).not.toContain("pending-9");
  });

  it("the last save goes out when the page closes", async () => {
    const { page } = await openWorkspace();
    await send(page, "before closing");
    await expect.poll(() => calls("db_session_create").length).toBeGreaterThan(0);
    agent({ method: "item/completed", params: { threadId: "t1", item: { type: "agentMessage", id: "a9", text: "unsaved answer" } } });
    await expect.poll(() => transcript(page).textContent()).toContain("unsaved answer");
    const before = saves().length;
    await page.close({ runBeforeUnload: true });
    await expect.poll(() => saves().length).toBeGreaterThan(before);
    expect(saves().at(-1)!.args!.itemsJson).toContain("unsaved answer");
  });

  it("an API failure the agent retries shows as progress until text arrives; a final failure ends the turn with its reason", async () => {
    const { page } = await openWorkspace();
    await send(page, "Try hard");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    agent({ method: "turn/started", params: { threadId: "t1", turn: { id: "u1" } } });
    const retry = "Claude API error 500: Internal server error. Retrying in 2 s (attempt 1 of 10).";
    agent({ method: "error", params: { threadId: "t1", turnId: "u1", willRetry: true, error: { message: retry } } });
    const working = page.locator('[data-status="working"]');
    await expect.poll(() => working.getByRole("status").textContent()).toBe(retry);
    agent({ method: "item/agentMessage/delta", params: { threadId: "t1", itemId: "a1", delta: "Got through" } });
    await expect.poll(() => working.getByRole("status").count()).toBe(0);
    expect(await working.count()).toBe(1);

    agent({ method: "error", params: { threadId: "t1", turnId: "u1", willRetry: true, error: { message: retry } } });
    await expect.poll(() => working.getByRole("status").count()).toBe(1);
    agent({ method: "error", params: { threadId: "t1", turnId: "u1", willRetry: false, error: { message: "API Error: 500 Internal server error" } } });
    await expect.poll(() => transcript(page).textContent()).toContain("Turn failed: API Error: 500 Internal server error");
    await expect.poll(() => working.count()).toBe(0);
  });

  it("a history store that refuses is shown until a save succeeds again", async () => {
    let refuse = true;
    const { page } = await openWorkspace({
      db_session_messages_replace: () => {
        if (refuse) throw "database disk image is malformed";
        return null;
      },
    });
    await send(page, "keep me");
    const notice = page.getByText("Threads are not being saved: database disk image is malformed");
    await notice.waitFor({ timeout: 5000 });
    refuse = false;
    agent({ method: "item/completed", params: { threadId: "t1", item: { type: "agentMessage", id: "a2", text: "saved at last" } } });
    await expect.poll(() => calls("db_session_messages_replace").at(-1)?.args?.itemsJson ?? "", { timeout: 5000 }).toContain("saved at last");
    await expect.poll(() => notice.count()).toBe(0);
  });

  it("what start-up repaired is shown once and stays until closed", async () => {
    const text = "Korvanth could not read its database and started a new one, so earlier threads are not shown. The damaged file is kept unchanged as /d/korvanth.db.corrupt-20261216041500.";
    const notices = [text]; // said once, like the backend
    const { page } = await harness.open({ handlers: { app_notices: () => notices.splice(0) } });
    const shown = page.getByText(text);
    await shown.waitFor();
    await page.waitForTimeout(3500); // longer than an ordinary toast lives
    expect(await shown.count()).toBe(1);
    await page.getByRole("button", { name: /close/i }).first().click();
    await expect.poll(() => shown.count()).toBe(0);
    await page.reload();
    await page.locator('[data-connection="open"]').waitFor();
    await page.waitForTimeout(500);
    expect(await shown.count()).toBe(0);
  });

  it("a prompt that cannot be expanded shows the error and keeps the draft", async () => {
    const { page } = await openWorkspace();
    await expect.poll(() => calls("prompts_list").length).toBe(1);
    await send(page, "hello");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    await send(page, "/prompts:fix");
    await expect.poll(() => transcript(page).textContent()).toContain("Missing required args for /prompts:fix: FILE.");
    expect(await page.getByRole("textbox", { name: "Message" }).inputValue()).toBe("/prompts:fix");
    await send(page, "/prompts:fix FILE=a.ts");
    await expect.poll(() => calls("send_user_message").map((call) => call.args!.text)).toContain("Fix a.ts");
  });
});

describe("stopping and statistics", () => {
  it("a stop before the turn is known interrupts it as soon as it starts; a repeated completion records the duration once", async () => {
    let answerSend: (value: unknown) => void = () => undefined;
    const { page } = await openWorkspace({ send_user_message: () => new Promise((done) => (answerSend = done)) });
    await send(page, "long job");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => calls("turn_interrupt").map((call) => call.args)).toEqual([{ workspaceId: "w1", threadId: "t1", turnId: "pending" }]);
    // The store shows its changes at the next animation frame, which may come after the request went out.
    await expect.poll(() => transcript(page).textContent()).toContain("Session stopped.");
    agent({ method: "turn/started", params: { threadId: "t1", turn: { id: "u1" } } });
    await expect.poll(() => calls("turn_interrupt").map((call) => call.args!.turnId)).toEqual(["pending", "u1"]);
    answerSend({ result: { turn: { id: "u1" } } });

    await send(page, "second job");
    await expect.poll(() => calls("send_user_message").length).toBe(2);
    answerSend({ result: { turn: { id: "u2" } } });
    agent({ method: "turn/started", params: { threadId: "t1", turn: { id: "u2" } } });
    await page.waitForTimeout(1200);
    agent({ method: "turn/completed", params: { threadId: "t1", turn: { id: "u2" } } });
    agent({ method: "turn/completed", params: { threadId: "t1", turn: { id: "u2" } } });
    await expect.poll(() => calls("db_session_update_stats").length).toBe(1);
    await page.waitForTimeout(300);
    expect(calls("db_session_update_stats")).toHaveLength(1);
    expect(calls("db_session_update_stats")[0].args).toMatchObject({ sessionId: "t1", inTokens: null });
    expect(calls("db_session_update_stats")[0].args!.duration).toBeGreaterThanOrEqual(1);
  });
});

describe("approvals", () => {
  const request = (id: number, command: string[]) =>
    agent({ id, method: "item/commandExecution/requestApproval", params: { threadId: "t1", command } });

  it("Enter in the composer does not answer; Enter on the card does; Always allow accepts later matches at once", async () => {
    const { page } = await openWorkspace();
    request(5, ["git", "status"]);
    const card = page.getByTestId("approval-card");
    await expect.poll(() => card.count()).toBe(1);
    expect(await card.textContent()).toContain("git status");
    await page.getByRole("textbox", { name: "Message" }).press("Enter");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(200);
    expect(calls("respond_to_server_request")).toHaveLength(0);
    await card.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => calls("respond_to_server_request").map((call) => call.args)).toEqual([
      { workspaceId: "w1", requestId: 5, result: { decision: "accept" } },
    ]);
    await expect.poll(() => card.count()).toBe(0);

    request(6, ["git", "status"]);
    await page.getByRole("button", { name: "Always allow" }).click();
    await expect.poll(() => calls("remember_approval_rule").map((call) => call.args)).toEqual([{ workspaceId: "w1", command: ["git", "status"] }]);
    await expect.poll(() => calls("respond_to_server_request").length).toBe(2);

    request(7, ["git", "status", "--short"]);
    await expect.poll(() => calls("respond_to_server_request").map((call) => call.args!.requestId)).toContain(7);
    request(8, ["git"]);
    await expect.poll(() => card.count()).toBe(1);
  });

  it("shows the command as the shell runs it and a file change's files with their counts; the edit reads Editing until made", async () => {
    const { page } = await openWorkspace();
    await send(page, "make the files");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    const script = `cat > notes.txt <<'EOF'\nfirst "quoted" line\nsecond line\nEOF`;
    agent({ id: 11, method: "item/commandExecution/requestApproval", params: { threadId: "t1", command: ["/bin/bash", "-lc", script] } });
    agent({
      method: "item/started",
      params: {
        threadId: "t1",
        turnId: "u1",
        item: { id: "fc1", type: "fileChange", status: "inProgress", changes: [{ path: "src/app.ts", kind: { type: "update" }, diff: "@@ -1,2 +1,3 @@\n-old\n+new\n+more\n keep" }] },
      },
    });
    agent({ id: 12, method: "item/fileChange/requestApproval", params: { threadId: "t1", turnId: "u1", itemId: "fc1", reason: "writes outside the sandbox" } });
    const cards = page.getByTestId("approval-card");
    await expect.poll(() => cards.count()).toBe(2);
    expect(await cards.nth(0).getByTestId("approval-detail").textContent()).toBe(script);
    const files = cards.nth(1).getByTestId("approval-files");
    expect(await files.textContent()).toContain("src/app.ts");
    expect(await files.textContent()).toContain("+2 −1");
    const transcript = await page.getByTestId("transcript").textContent();
    expect(transcript).not.toContain("Edited");
    await screenshot(page, "approval-cards.png");
  });

  it("a decision that cannot be delivered keeps the card, which can then be dismissed; other workspaces' requests are not shown", async () => {
    const { page } = await openWorkspace({
      respond_to_server_request: () => {
        throw "workspace not connected";
      },
    });
    harness.server.emit("app-server-event", { workspace_id: "w2", message: { id: 1, method: "item/commandExecution/requestApproval", params: { command: "ls" } } });
    request(1, ["rm", "-rf", "build"]);
    const card = page.getByTestId("approval-card");
    await expect.poll(() => card.count()).toBe(1);
    await page.getByRole("button", { name: "Decline" }).click();
    await expect.poll(() => card.textContent()).toContain("workspace not connected");
    await page.getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => card.count()).toBe(0);
  });
});

describe("thread tabs", () => {
  it("more threads than fit scroll within their tab list, and no tab is drawn under New thread", async () => {
    const { page } = await openWorkspace();
    for (let n = 1; n <= 18; n += 1) agent({ method: "turn/started", params: { threadId: `t${n}`, turn: { id: `u${n}` } } });
    const tabs = page.getByRole("tablist", { name: "Threads" }).getByRole("tab");
    await expect.poll(() => tabs.count()).toBe(18);
    // The part of each tab that shows (inside the list's box when the list clips) stays clear of the button.
    const overlapping = await page.evaluate(() => {
      const list = document.querySelector('[role="tablist"][aria-label="Threads"]')!;
      const button = document.querySelector('[aria-label="New thread"]')!.getBoundingClientRect();
      const box = list.getBoundingClientRect();
      const clips = getComputedStyle(list).overflowX !== "visible";
      return [...list.querySelectorAll('[role="tab"]')].filter((tab) => {
        const rect = tab.getBoundingClientRect();
        const left = clips ? Math.max(rect.left, box.left) : rect.left;
        const right = clips ? Math.min(rect.right, box.right) : rect.right;
        return right > left && right > button.left && left < button.right;
      }).length;
    });
    expect(overlapping).toBe(0);
    await tabs.last().click();
    // The store shows a selection at the next animation frame.
    await expect.poll(() => tabs.last().getAttribute("aria-selected")).toBe("true");
    // A thread shown another way than by its tab (here the first, scrolled out) brings its tab into view.
    const inView = (index: number) =>
      tabs.nth(index).evaluate((tab) => {
        const list = tab.parentElement!.getBoundingClientRect();
        const rect = tab.getBoundingClientRect();
        return rect.left >= list.left - 1 && rect.right <= list.right + 1;
      });
    expect(await inView(0)).toBe(false);
    // The next session tab after the last is the first.
    await page.keyboard.press("Control+Shift+BracketRight");
    await expect.poll(() => tabs.first().getAttribute("aria-selected")).toBe("true");
    await expect.poll(() => inView(0)).toBe(true);
  });
});

describe("plan and connection", () => {
  it("shows the plan of the active thread", async () => {
    const { page } = await openWorkspace();
    await send(page, "plan it");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    agent({
      method: "turn/plan/updated",
      params: { threadId: "t1", turnId: "u1", explanation: "Two steps", plan: [{ step: "Read", status: "completed" }, { step: "Write", status: "in_progress" }] },
    });
    const panel = page.getByTestId("plan-panel");
    await expect.poll(() => panel.textContent()).toContain("1/2");
    expect(await panel.textContent()).toContain("[>]Write");
  });

  it("a dropped event socket shows the banner, and the active thread is read again once it is back", async () => {
    const { page } = await openWorkspace();
    await send(page, "hello");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    const resumes = calls("resume_thread").length;
    harness.server.dropSockets(true);
    await page.getByTestId("connection-banner").waitFor();
    harness.server.acceptSockets();
    await page.getByTestId("connection-banner").waitFor({ state: "detached", timeout: 10_000 });
    await expect.poll(() => calls("resume_thread").length).toBeGreaterThan(resumes);
    expect(calls("resume_thread").at(-1)!.args).toEqual({ workspaceId: "w1", threadId: "t1" });
  });

  it("a turn whose backend restarted ends with why as soon as the socket is back, without waiting for a new agent; the thread is read again before its next send", async () => {
    let restarted = false;
    let releaseResume = () => {};
    const { page } = await openWorkspace({
      list_workspaces: () => [{ ...REPO, connected: !restarted }],
      // A new agent takes its time to start.
      resume_thread: () =>
        restarted ? new Promise((done) => (releaseResume = () => done({ result: { thread: { id: "t1", turns: [] } } }))) : { result: { thread: { id: "t1", turns: [] } } },
    });
    await send(page, "think for a while");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    await page.locator('[data-status="working"]').first().waitFor();
    harness.server.dropSockets(true);
    await page.getByTestId("connection-banner").waitFor();
    restarted = true;
    harness.server.acceptSockets();
    await page.getByTestId("connection-banner").waitFor({ state: "detached", timeout: 10_000 });
    await expect.poll(() => transcript(page).textContent(), { timeout: 2_000 }).toContain("This turn stopped: the backend went away while it was running");
    expect(await page.locator('[data-status="working"]').count()).toBe(0);
    // The next message goes to the thread only once the new agent has it loaded.
    const resumes = calls("resume_thread").length;
    await send(page, "go on");
    await expect.poll(() => calls("resume_thread").length).toBe(resumes + 1);
    expect(calls("send_user_message")).toHaveLength(1);
    releaseResume();
    await expect.poll(() => calls("send_user_message").length).toBe(2);
  });
});
