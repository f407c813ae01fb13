// A Claude workspace as a user sees it: the real `korvanth --headless`, its real sidecar and the real Claude
// agent SDK against the loopback Messages API (tests/support/fake_messages_api.mjs), a real git repository.
// A turn streams into the transcript; in "current" access a command waits for the approval card, and only
// "Allow" runs it; in "read only" a command is refused, and its row in its own turn's group opens on the
// refusal; full access as root outside a sandbox is refused with the modes named as the menu names them.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, KORVANTH_BIN, peersPresent, UI_DIR } from "./support/backend";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const FAKE_API = resolve(UI_DIR, "../tests/support/fake_messages_api.mjs");
const SIDECAR = join(KORVANTH_BIN, "..", "korvanth-sidecar");
const SDK = resolve(UI_DIR, "../sidecar/node_modules/@anthropic-ai/claude-agent-sdk");
const runnable =
  peersPresent(hasBackend && existsSync(SIDECAR), "The korvanth program or its sidecar") &&
  peersPresent(existsSync(SDK), "The Claude agent SDK");

async function startFakeMessagesApi(log: string): Promise<{ port: number; child: ChildProcess }> {
  const child = spawn("node", [FAKE_API, log], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise<string>((done) => createInterface({ input: child.stdout! }).once("line", done));
  return { port: Number(first), child };
}

describe.skipIf(!runnable)("a Claude workspace against the real backend, sidecar and agent SDK", () => {
  let bench: RealWorkbench;
  let page: Page;
  let api: { port: number; child: ChildProcess };

  const transcript = () => page.getByTestId("transcript");
  const answers = () => transcript().locator('[data-role="assistant"]');
  const finished = () => expect.poll(() => page.locator('[data-status="working"]').count(), { timeout: 60_000 }).toBe(0);

  beforeAll(async () => {
    api = await startFakeMessagesApi(join(UI_DIR, "node_modules/.cache/claude-requests.log"));
    bench = await startRealWorkbench({ width: 1280, height: 900 }, {
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${api.port}`,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      DISABLE_AUTOUPDATER: "1",
      IS_SANDBOX: undefined,
      ANTHROPIC_API_KEY: undefined,
    });
    page = bench.page;
    await bench.invoke("set_claude_code_api_key", { apiKey: "sk-ant-test-0123456789" });
  }, 120_000);

  afterAll(async () => {
    await bench?.close();
    api?.child.stdin?.end();
  });

  it("streams a turn into the transcript", async () => {
    // The user picks a Claude model: the workspace moves to Claude Code.
    await page.getByRole("button", { name: "Select agent and model" }).click();
    await page.getByRole("menuitem", { name: /Sonnet 4\.6/ }).click();
    const agents = async () => ((await bench.invoke("list_workspaces")) as Array<{ kind: string; settings: { agentProvider?: string } }>)
      .filter((workspace) => workspace.kind === "worktree")
      .map((workspace) => workspace.settings.agentProvider);
    await expect.poll(agents, { timeout: 30_000 }).toEqual(["claude"]);
    await bench.send('Greet me\n[say] ["1", "0", "0", " Hel", "lo", "\\n", "\\n", "done"]');
    await expect.poll(() => answers().last().textContent(), { timeout: 90_000 }).toContain("100 Hello");
    await finished();
    expect(await answers().last().textContent()).toContain("done");
  }, 120_000);

  it("asks before a command in current access: Allow runs it, Decline does not", async () => {
    for (const [button, file, runs] of [["Decline", "declined.txt", false], ["Allow", "allowed.txt", true]] as const) {
      const target = join(bench.repo.path, file);
      await bench.send(`Make a file\n[tools] ${JSON.stringify([{ name: "Bash", input: { command: `touch ${target}`, description: "Make it" } }])}`);
      const card = page.getByTestId("approval-card");
      await card.first().waitFor({ timeout: 90_000 });
      expect(await card.first().textContent()).toContain(`touch ${target}`);
      expect(existsSync(target)).toBe(false);
      await card.first().getByRole("button", { name: new RegExp(`^${button}`) }).click();
      await expect.poll(() => card.count(), { timeout: 10_000 }).toBe(0);
      await finished();
      if (runs) await expect.poll(() => existsSync(target), { timeout: 30_000 }).toBe(true);
      expect(existsSync(target)).toBe(runs);
    }
    expect(readdirSync(bench.repo.path)).not.toContain("declined.txt");
  }, 240_000);

  it("in read-only access a command is refused, and its row in that turn's group opens on the refusal", async () => {
    await page.getByRole("button", { name: /^Access mode: / }).click();
    await page.getByRole("menuitem", { name: /Read only/ }).click();
    await page.getByRole("button", { name: "Access mode: Read only" }).waitFor();
    const target = join(bench.repo.path, "refused.txt");
    // The earlier turns' groups are there already: this turn is waited for by a last group of its own.
    const groups = transcript().locator("[data-tool-group]");
    const lastGroupId = () => transcript().locator('[data-kind="group"]').last().getAttribute("data-group-id");
    const before = await lastGroupId();
    expect(before).toBeTruthy();
    await bench.send(`Make another file\n[tools] ${JSON.stringify([{ name: "Bash", input: { command: `touch ${target}`, description: "Make it" } }])}`);
    await expect.poll(lastGroupId, { timeout: 90_000 }).not.toBe(before);
    await finished();
    expect(await page.getByTestId("approval-card").count()).toBe(0);
    expect(existsSync(target)).toBe(false);

    // Each turn's group is a row of its own, and this turn's group opens on its own call.
    const groupIds = await transcript().locator('[data-kind="group"]').evaluateAll((rows) => rows.map((row) => row.getAttribute("data-group-id")));
    expect(new Set(groupIds).size).toBe(groupIds.length);
    const group = groups.last();
    await group.getByRole("button").first().click();
    const row = group.getByRole("button", { name: /refused\.txt/ });
    await row.waitFor({ timeout: 10_000 });
    expect(await group.textContent()).not.toContain("allowed.txt");
    expect(await row.textContent()).toContain("failed");
    await row.click();
    await expect.poll(() => group.textContent()).toContain("the user chose read-only access for this workspace");
    expect(await groups.first().getByRole("button").first().getAttribute("aria-expanded")).toBe("false");
    await page.mouse.move(0, 0);
    await screenshot(page, "claude-refused-tool.png");
  }, 120_000);

  // Claude Code refuses to skip its permission checks only for root.
  it.skipIf(process.getuid?.() !== 0)("full access as root outside a sandbox is refused naming the modes as the menu does", async () => {
    await page.getByRole("button", { name: /^Access mode: / }).click();
    await page.getByRole("menuitem", { name: /Full access/ }).click();
    await bench.send("Go ahead");
    await expect.poll(() => transcript().textContent(), { timeout: 60_000 }).toContain('Choose "Ask for approval" or "Read only" access');
    await finished();
  }, 120_000);
});
