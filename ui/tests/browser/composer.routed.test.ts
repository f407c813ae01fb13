// The composer and its pickers against routed commands: a failed send keeps the text and images, file
// suggestions insert chips that Backspace removes whole and that are sent with their paths, pasted
// images stop at the per-message limit with a clear text, the shortcuts change model and access mode,
// the preferred agent of the settings does not override the repository's own agent, a model chosen on the home
// page leaves the repository's agent as it is, and the change summary shows the branch's figures with its pull
// request's merge and review.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot } from "./support/screenshots";
import type { CommandHandler } from "./support/staticServer";
import { consoleErrors, openWorkspaceView, ONBOARDED_SETTINGS, SIGNED_IN, startRoutedHarness, workspaceRecord, type RoutedHarness } from "./support/routed";

let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

const calls = (command: string) => harness.server.calls.filter((call) => call.command === command);
const argsOf = (command: string, index = -1) => calls(command).at(index)?.args ?? {};
const box = (page: Page) => page.getByRole("textbox", { name: "Message", exact: true });
const chips = (page: Page) => page.getByRole("list", { name: "Attachments" }).getByRole("listitem");

function handlers(over: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
  return {
    list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true })],
    start_thread: () => ({ result: { thread: { id: "t1" } } }),
    resume_thread: () => ({ result: { thread: { id: "t1", turns: [] } } }),
    send_user_message: () => ({ result: { turn: { id: "u1" } } }),
    account_rate_limits: () => ({ result: {} }),
    prompts_list: () => [],
    get_git_status: () => ({ branchName: "main" }),
    db_branch_ensure: () => "b1",
    db_session_create: () => null,
    db_session_messages_replace: () => null,
    db_session_messages_update: () => null,
    db_session_get_stats: () => null,
    list_workspace_files: () => ["src/main.ts", "docs/guide.md", "lib/util.ts"],
    save_image_to_cache: (args) => `/cache/${String(args.originalFilename ?? "image.png")}`,
    ...over,
  };
}

async function open(over: Parameters<typeof handlers>[0] = {}, storage: Record<string, string> = SIGNED_IN) {
  const opened = await harness.open({ handlers: handlers(over), storage, viewport: { width: 1300, height: 800 } });
  await opened.page.locator('[data-connection="open"]').waitFor();
  await openWorkspaceView(opened.page, /alpha/);
  return opened;
}

// Pastes `count` small PNG files into the composer.
async function pasteImages(page: Page, count: number, size = 4) {
  await page.evaluate(
    ([total, bytes]) => {
      const data = new DataTransfer();
      for (let index = 0; index < total; index += 1) data.items.add(new File([new Uint8Array(bytes)], `shot${index}.png`, { type: "image/png" }));
      document.querySelector("textarea[aria-label=Message]")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    [count, size] as const,
  );
}

describe("sending", () => {
  it("a send the backend refuses keeps the text and the images; the next one clears them", async () => {
    let refuse = true;
    const { page, console: lines } = await open({
      send_user_message: () => {
        if (refuse) throw "agent is not running";
        return { result: { turn: { id: "u1" } } };
      },
    });
    await pasteImages(page, 1);
    await expect.poll(() => chips(page).count()).toBe(1);
    await box(page).fill("Explain the build");
    await box(page).press("Enter");
    await expect.poll(() => page.getByTestId("transcript").textContent()).toContain("agent is not running");
    expect(await box(page).inputValue()).toBe("Explain the build");
    expect(await chips(page).count()).toBe(1);

    refuse = false;
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => box(page).inputValue()).toBe("");
    expect(await chips(page).count()).toBe(0);
    const sent = argsOf("send_user_message");
    expect(sent.text).toBe("Explain the build");
    expect(sent.images).toEqual(["/cache/shot0.png"]);
    // The refused command is logged by the browser as a failed request; nothing else goes wrong.
    expect(consoleErrors(lines).filter((line) => !line.includes("400"))).toEqual([]);
  });

  it("a file suggestion inserts a chip that Enter does not send, Backspace removes whole, and the send carries its path", async () => {
    const { page } = await open();
    await box(page).pressSequentially("look at @mai");
    const list = page.getByRole("listbox", { name: "Suggestions" });
    await expect.poll(() => list.getByRole("option").allTextContents()).toEqual(["main.tssrc"]);
    await box(page).press("Enter");
    await expect.poll(() => box(page).inputValue()).toMatch(/^look at @main\.ts +$/);
    expect(calls("send_user_message")).toHaveLength(0);
    await box(page).press("Backspace");
    expect(await box(page).inputValue()).toBe("look at ");
    await box(page).pressSequentially("@util");
    await box(page).press("Tab");
    await box(page).pressSequentially("please");
    await box(page).press("Enter");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    expect(argsOf("send_user_message", 0).text).toMatch(/^look at @lib\/util\.ts +please$/);
  });

  it("pasted images stop at the per-message limit with a clear text", async () => {
    const { page } = await open();
    await pasteImages(page, 12);
    await expect.poll(() => chips(page).count()).toBe(10);
    await expect.poll(() => page.getByText("A message can carry at most 10 images.").count()).toBe(1);
    expect(calls("save_image_to_cache")).toHaveLength(10);
    await chips(page).first().getByRole("button", { name: "Remove /cache/shot0.png".replace("/cache/", "") }).click();
    expect(await chips(page).count()).toBe(9);
  });
  it("dropped image files are saved and attached; the same drop again at once attaches nothing more", async () => {
    const { page } = await open();
    // Files dragged over the card, then dropped; `times` drop events in one go (a doubled drop).
    const drag = (type: "dragover" | "drop", times = 1) =>
      page.evaluate(
        ([eventType, count]) => {
          for (let index = 0; index < count; index += 1) {
            const data = new DataTransfer();
            data.items.add(new File([new Uint8Array([1, 2, 3])], "drop.png", { type: "image/png", lastModified: 1 }));
            data.items.add(new File(["notes"], "notes.txt", { type: "text/plain", lastModified: 1 }));
            document.querySelector("[data-testid=composer]")!.dispatchEvent(new DragEvent(eventType, { dataTransfer: data, bubbles: true, cancelable: true }));
          }
        },
        [type, times] as const,
      );
    await drag("dragover");
    await expect.poll(() => page.locator(".is-drag-over").count()).toBe(1);
    // The same drop twice at once: the second one attaches and saves nothing.
    await drag("drop", 2);
    await expect.poll(() => chips(page).count()).toBe(1);
    expect(await page.locator(".is-drag-over").count()).toBe(0);
    await page.waitForTimeout(200);
    expect(await chips(page).count()).toBe(1);
    expect(calls("save_image_to_cache").map((call) => call.args?.originalFilename)).toEqual(["drop.png"]);
  });
});

describe("agent and model", () => {
  it("the shortcuts pick the next model and cycle the access mode; the send carries both", async () => {
    const { page } = await open();
    await box(page).focus();
    await page.keyboard.press("Control+Shift+M");
    await expect.poll(() => page.getByRole("button", { name: "Select agent and model" }).textContent()).toContain("GPT-5.6-Terra");
    await page.keyboard.press("Control+Shift+A");
    await box(page).fill("go");
    await box(page).press("Enter");
    await expect.poll(() => calls("send_user_message").length).toBe(1);
    expect(argsOf("send_user_message", 0)).toMatchObject({ model: "gpt-5.6-terra", accessMode: "full-access" });
    await expect.poll(() => (argsOf("update_app_settings").settings as { lastComposerModelId?: string } | undefined)?.lastComposerModelId).toBe("gpt-5.6-terra");
  });

  it("an agent that lists no models is asked once, not again and again", async () => {
    const { page } = await open({ model_list: () => ({ result: { data: [] } }) });
    await expect.poll(() => calls("model_list").length).toBe(1);
    await page.waitForTimeout(1500);
    expect(calls("model_list")).toHaveLength(1);
    // The built-in list still offers models.
    await page.getByRole("button", { name: "Select agent and model" }).click();
    expect(await page.getByRole("group").count()).toBeGreaterThan(0);
  });

  it("the preferred agent of the settings never overrides the repository's own agent", async () => {
    const { page } = await open({
      get_app_settings: () => ({ ...ONBOARDED_SETTINGS, preferredCodingAgent: "codex", lastComposerModelId: null }),
      list_workspaces: () => [workspaceRecord("w1", "alpha", { connected: true, settings: { sidebarCollapsed: false, sortOrder: null, gitRoot: null, agentProvider: "claude" } })],
    });
    const picker = page.getByRole("button", { name: "Select agent and model" });
    await expect.poll(() => picker.textContent()).toContain("Sonnet 4.6");
    await picker.click();
    expect(await page.getByRole("group").count()).toBe(2);
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
    expect(calls("update_workspace_settings")).toHaveLength(0);
  });

  it("a model of the other agent chosen on the home page is for the next task: the repository keeps its agent", async () => {
    const { page } = await harness.open({ handlers: handlers({ update_workspace_settings: (args) => args }), storage: SIGNED_IN, viewport: { width: 1300, height: 800 } });
    await page.locator('[data-connection="open"]').waitFor();
    await box(page).waitFor(); // the home page's composer
    const picker = page.getByRole("button", { name: "Select agent and model" });
    await expect.poll(() => picker.textContent()).toContain("GPT");
    await picker.click();
    await page.getByRole("menuitem", { name: /Sonnet 4\.6/ }).click();
    await expect.poll(() => picker.textContent()).toContain("Sonnet 4.6");
    await page.waitForTimeout(500);
    expect(calls("update_workspace_settings")).toHaveLength(0);
  });
});

describe("the change summary", () => {
  const file = (path: string, additions: number, deletions: number) => ({ path, status: "M", additions, deletions });
  // Three files on the branch: one staged and also committed (counted once), one committed.
  const STATUS = {
    branchName: "fix-login",
    stagedFiles: [file("a.ts", 3, 1)],
    unstagedFiles: [file("b.ts", 2, 0)],
    committedFiles: [file("a.ts", 9, 9), file("c.ts", 1, 4)],
    pushedFiles: [],
    totalAdditions: 6,
    totalDeletions: 5,
  };
  const record = (prStatus: "OPEN" | "MERGED" | "CLOSED" | null) => ({ prNumber: 42, prUrl: "https://github.com/octo/alpha/pull/42", prStatus, prTitle: "Fix login" });
  const PATCH = ["diff --git a/a.ts b/a.ts", "--- a/a.ts", "+++ b/a.ts", "@@ -1 +1,2 @@", "-old", "+new", "+more"].join("\n");
  const summary = (page: Page) => page.getByRole("region", { name: "Change summary" });
  // The row's texts in order, one space between them.
  const summaryText = (page: Page) =>
    summary(page).evaluate((element) => {
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      const texts: string[] = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) if (node.textContent?.trim()) texts.push(node.textContent.trim());
      return texts.join(" ");
    });

  it("shows the git status's figures, then the pull request's, and merges by the chosen method", async () => {
    let releaseDiff: () => void = () => undefined;
    const diffRead = new Promise<void>((done) => (releaseDiff = done));
    const { page } = await open({
      get_git_status: () => STATUS,
      get_workspace_pull_request: () => record("OPEN"),
      get_github_pull_request_diff: async () => {
        await diffRead;
        return [{ path: "a.ts", status: "M", diff: PATCH }];
      },
      merge_github_pull_request: () => record("MERGED"),
    });
    await expect.poll(() => summaryText(page)).toBe("3 files +6 −5 Merge pull request Review");
    releaseDiff();
    await expect.poll(() => summaryText(page)).toBe("1 file +2 −1 Merge pull request Review");
    expect(argsOf("get_github_pull_request_diff")).toMatchObject({ workspaceId: "w1", prNumber: 42 });
    await screenshot(page, "change-summary.png");

    await summary(page).getByRole("button", { name: "Merge method" }).click();
    await page.getByRole("menuitemradio", { name: "Squash and merge" }).click();
    await summary(page).getByRole("button", { name: "Squash and merge" }).click();
    await expect.poll(() => calls("merge_github_pull_request").length).toBe(1);
    expect(argsOf("merge_github_pull_request")).toMatchObject({ workspaceId: "w1", mergeMethod: "squash" });
    // Merged: the merge button goes, the review stays.
    await expect.poll(() => summaryText(page)).toBe("1 file +2 −1 Review");
    await expect.poll(() => page.getByText("Pull request merged").count()).toBeGreaterThan(0);

    await summary(page).getByRole("button", { name: "Review pull request on GitHub" }).click();
    await expect.poll(() => argsOf("app_open_url").url).toBe("https://github.com/octo/alpha/pull/42");
  });

  it.each([
    // A closed pull request offers no merge; its figures stay the status's when its diff cannot be read.
    ["a closed pull request whose diff fails", { get_git_status: () => STATUS, get_workspace_pull_request: () => record("CLOSED"), get_github_pull_request_diff: () => Promise.reject("gh: not logged in") }, "3 files +6 −5 Review"],
    ["no pull request, only changes", { get_git_status: () => ({ ...STATUS, stagedFiles: [], committedFiles: [] }) }, "1 file +2 −0"],
    ["no pull request and no changes", { get_git_status: () => ({ ...STATUS, stagedFiles: [], unstagedFiles: [], committedFiles: [], totalAdditions: 0, totalDeletions: 0 }) }, null],
  ] as Array<[string, Record<string, CommandHandler>, string | null]>)("%s", async (_name, over, expected) => {
    const { page } = await open(over);
    if (expected === null) {
      await expect.poll(() => calls("get_git_status").length).toBeGreaterThan(0);
      await page.waitForTimeout(500);
      expect(await summary(page).count()).toBe(0);
      return;
    }
    await expect.poll(() => summaryText(page)).toBe(expected);
    await page.waitForTimeout(300);
    expect(await summaryText(page)).toBe(expected);
  });
});
