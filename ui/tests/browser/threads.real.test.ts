// Agent threads as a user runs them: the real `korvanth --headless`, the real Codex CLI against the
// loopback model server, a real git repository. A first message streams its answer, an approval
// answered on the page lets the turn finish and "Always allow" writes the rules file, the items reach
// the database and come back after a reload, and a backend stopped mid-turn is told; started again at a new
// address, the page resynchronises and keeps its pins and names.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent, startBackend, waitUntilLive, type BackendHome } from "./support/backend";
import { commandCall, endlessReply, realCodexBinary, textReply, type FakeModelServer } from "./support/codex";
import type { GitRepo } from "./support/gitRepo";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

describe.skipIf(!runnable)("threads against the real backend and Codex CLI", () => {
  let bench: RealWorkbench;
  let home: BackendHome;
  let repo: GitRepo;
  let model: FakeModelServer;
  let page: Page;

  // The program may be writing at the same moment: wait for its lock as the program itself does.
  const sql = (query: string) =>
    execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(home.dataDir, "korvanth.db"), query], { encoding: "utf8" }).trim();
  const transcript = () => page.evaluate(() => document.querySelector("[data-testid=transcript]")?.textContent ?? "");
  const send = (text: string) => bench.send(text);
  const openRepo = () => bench.openRepo();

  beforeAll(async () => {
    bench = await startRealWorkbench();
    ({ home, repo, model, page } = bench);
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("a first message starts a thread whose turn streams in, and the items are stored and come back after a reload", async () => {
    model.addReply(textReply("Hello from the fake model"));
    await send("Say hello");
    await expect.poll(transcript, { timeout: 30_000 }).toContain("Hello from the fake model");
    await expect.poll(() => page.locator('[data-status="working"]').count()).toBe(0);
    const threadId = sql("SELECT id FROM sessions LIMIT 1");
    expect(threadId).not.toBe("");
    await expect
      .poll(() => sql(`SELECT group_concat(full_message, ' ') FROM session_messages WHERE session_id = '${threadId}'`), { timeout: 5_000 })
      .toContain("Hello from the fake model");
    expect(sql(`SELECT group_concat(full_message, ' ') FROM session_messages WHERE session_id = '${threadId}'`)).toContain("Say hello");

    await page.reload();
    await waitUntilLive(page);
    await openRepo();
    await expect.poll(transcript).toContain("Hello from the fake model");
    expect(await transcript()).toContain("Say hello");
  });

  it("later saves send only the items that changed, and a reload still shows the whole thread", async () => {
    const updates: string[] = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/invoke/db_session_messages_update")) updates.push(request.postData() ?? "");
    });
    const stored = () => sql("SELECT group_concat(full_message, ' ') FROM session_messages");
    for (const [prompt, answer] of [
      ["Say more", "More from the fake model"],
      ["And once more", "Last from the fake model"],
    ]) {
      model.addReply(textReply(answer));
      await send(prompt);
      await expect.poll(transcript, { timeout: 30_000 }).toContain(answer);
      await expect.poll(stored, { timeout: 5_000 }).toContain(answer);
    }
    // The last turn went out as changes only: its own items, not the first turn's again.
    // The stored row can be read before the browser has reported the request that wrote it: wait for the report.
    await expect.poll(() => updates.at(-1) ?? "").toContain("Last from the fake model");
    expect(updates.at(-1)).not.toContain("Hello from the fake model");

    await page.reload();
    await waitUntilLive(page);
    await openRepo();
    await expect.poll(transcript).toContain("Last from the fake model");
    for (const text of ["Say hello", "Hello from the fake model", "Say more", "More from the fake model", "And once more"]) {
      expect(await transcript()).toContain(text);
    }
  });

  it("an approval answered on the page lets the turn finish; Always allow writes the rules file and the same command then runs without a card", async () => {
    model.addReply(commandCall("call_1", "touch first.txt"));
    model.addReply(textReply("made the first file"));
    await send("make a file");
    const card = page.getByTestId("approval-card");
    await expect.poll(() => card.count(), { timeout: 30_000 }).toBe(1);
    expect(await card.textContent()).toContain("touch first.txt");
    await screenshot(page, "approval.png");
    await page.getByRole("button", { name: "Always allow" }).click();
    await expect.poll(transcript, { timeout: 30_000 }).toContain("made the first file");
    const sent = JSON.stringify(model.requests.at(-1));
    if (sent.includes("bwrap: ") || sent.includes("error building bubblewrap command")) {
      // A machine that cannot give the CLI its sandbox: the command did not run, and the page says so and what to do.
      await expect.poll(transcript, { timeout: 10_000 }).toContain("The agent cannot sandbox commands on this machine");
      expect(existsSync(join(repo.path, "first.txt"))).toBe(false);
    } else {
      expect(existsSync(join(repo.path, "first.txt")), `what the command gave the model: ${sent}`).toBe(true);
    }
    const rules = readFileSync(join(home.root, ".codex", "rules", "default.rules"), "utf8");
    // The CLI asks for its shell wrapper with the script: that whole command becomes the rule.
    expect(rules).toContain("touch first.txt");

    model.addReply(commandCall("call_2", "touch first.txt"));
    model.addReply(textReply("touched it again"));
    await send("touch it again");
    await expect.poll(transcript, { timeout: 30_000 }).toContain("touched it again");
    expect(await card.count()).toBe(0);
    // Every answer keeps its own place in the transcript, whose list draws the rows in view: from its top.
    await page.getByTestId("transcript").evaluate((element) => (element.scrollTop = 0));
    await expect.poll(transcript).toContain("Hello from the fake model");
    expect(await transcript()).toContain("made the first file");
  });

  it("a backend stopped mid-turn is told, and at its new address the page resynchronises and keeps its pins and names", async () => {
    // The thread pinned and renamed from its row, and a choice (the sidebar's width) made.
    const row = page.getByTestId("worktree-row").first();
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Pin thread" }).click();
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename thread…" }).click();
    const field = page.getByRole("textbox", { name: "Thread name" });
    await field.fill("Kept across starts");
    await field.press("Enter");
    const pinned = page.getByRole("region", { name: "Pinned" });
    await expect.poll(() => pinned.textContent()).toContain("Kept across starts");

    model.addReply(endlessReply());
    await send("think forever");
    await expect.poll(transcript, { timeout: 30_000 }).toContain("still thinking");
    const oldOrigin = bench.backend.origin;
    await bench.backend.stop();
    const banner = page.getByTestId("connection-banner");
    await banner.getByText(/not running at this address any more/).waitFor({ timeout: 10_000 });
    await screenshot(page, "connection-lost.png");
    // Started again without a fixed port: a new address, which the old tab cannot know.
    bench.backend = await startBackend(home, null);
    expect(bench.backend.origin).not.toBe(oldOrigin);
    await page.goto(bench.backend.url);
    await waitUntilLive(page);
    expect(await page.getByTestId("connection-banner").count()).toBe(0);
    await expect.poll(() => page.getByRole("region", { name: "Pinned" }).textContent(), { timeout: 20_000 }).toContain("Kept across starts");
    // The restarted agent no longer runs the turn: the thread stops working and keeps its transcript.
    await openRepo();
    await expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 30_000 }).toBe(0);
    expect(await transcript()).toContain("think forever");
    await screenshot(page, "thread.png");
    expect(bench.lines.filter((line) => line.startsWith("pageerror"))).toEqual([]);
  });
});
