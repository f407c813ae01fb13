// The workbench frame against routed commands: stored sizes and their clamps, the keyboard commands,
// the dialog queue, the menu events and the settings view's saves.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { consoleErrors, ONBOARDED_SETTINGS, startRoutedHarness, SIGNED_IN, workspaceRecord, type RoutedHarness } from "./support/routed";

let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

const ONBOARDED = ONBOARDED_SETTINGS;
const REPO = workspaceRecord("w1", "alpha");
const live = (page: Page) => page.locator('[data-connection="open"]').waitFor();
const rootStyle = (page: Page, name: string) =>
  page.getByTestId("workbench").evaluate((element, variable) => getComputedStyle(element).getPropertyValue(variable), name);
const rootClass = (page: Page) => page.getByTestId("workbench").getAttribute("class");
const calls = (command: string) => harness.server.calls.filter((call) => call.command === command);

describe("layout", () => {
  it.each([
    {
      name: "sizes out of range are clamped, a missing one takes its default",
      storage: { "korvanth.sidebarWidth": "500", "korvanth.planPanelHeight": "9", "korvanth.fileViewerWidth": "abc" },
      want: { "--sidebar-width": "420px", "--right-panel-width": "230px", "--plan-panel-height": "140px", "--file-viewer-width": "480px" },
      classes: ["layout-desktop", "ui-scale-default"],
    },
    {
      name: "collapsed regions give 0 and 44",
      storage: { "korvanth.sidebarWidth": "abc", "korvanth.sidebarCollapsed": "true", "korvanth.rightPanelCollapsed": "true" },
      want: { "--sidebar-width": "0px", "--right-panel-width": "44px" },
      classes: ["sidebar-collapsed", "right-panel-collapsed"],
    },
  ] as Array<{ name: string; storage: Record<string, string>; want: Record<string, string>; classes: string[] }>)("$name", async ({ storage, want, classes }) => {
    const { page, console: lines } = await harness.open({
      storage: { ...SIGNED_IN, ...storage },
      handlers: { list_workspaces: () => [REPO] },
      viewport: { width: 1450, height: 800 },
    });
    await live(page);
    for (const [variable, value] of Object.entries(want)) await expect.poll(() => rootStyle(page, variable)).toBe(value);
    for (const name of classes) expect(await rootClass(page)).toContain(name);
    if (storage["korvanth.sidebarCollapsed"]) {
      // The settings page draws its navigation as wide as the sidebar would be.
      await page.keyboard.press("Control+Comma");
      await expect.poll(() => rootStyle(page, "--sidebar-width")).toBe("280px");
      expect(await rootClass(page)).toContain("app--settings");
    }
    expect(consoleErrors(lines)).toEqual([]);
  });

  it("dragging the sidebar handle resizes within its range and stores the width", async () => {
    const { page, kept } = await harness.open({ viewport: { width: 1200, height: 800 } });
    const handle = page.getByRole("separator", { name: "Resize sidebar" });
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x + 62, box.y + 100, { steps: 4 });
    await page.mouse.move(box.x + 400, box.y + 100, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => rootStyle(page, "--sidebar-width")).toBe("420px");
    await expect.poll(() => kept["korvanth.sidebarWidth"]).toBe("420");
    expect(await page.evaluate(() => document.body.style.cursor)).toBe("");
  });

  it("on the phone without a workspace only the repositories can be shown", async () => {
    const { page } = await harness.open({ viewport: { width: 400, height: 760 } });
    await expect.poll(() => rootClass(page)).toContain("layout-phone");
    await page.getByRole("button", { name: "Codex" }).click();
    expect(await page.getByRole("button", { name: "Repos", exact: true }).getAttribute("aria-current")).toBe("page");
    await page.getByRole("button", { name: "Log" }).click();
    await expect.poll(() => page.getByRole("region", { name: "Debug" }).count()).toBe(1);
  });
});

describe("keyboard commands", () => {
  // Each row: the keys, whether a workspace is active, whether the press is claimed (its default
  // prevented), and what the user sees afterwards.
  const rows: Array<{ keys: string; workspace: boolean; claimed?: boolean; then?: (page: Page) => Promise<unknown> }> = [
    { keys: "Control+b", workspace: true, claimed: true, then: (page) => page.getByRole("button", { name: "Show threads sidebar" }).waitFor() },
    { keys: "Control+b", workspace: true, claimed: true, then: (page) => page.getByRole("complementary", { name: "Sidebar" }).waitFor() },
    {
      keys: "Control+l",
      workspace: true,
      claimed: true,
      then: (page) => expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Message"),
    },
    // While typing in the composer the shortcuts still work.
    { keys: "Control+r", workspace: true, claimed: true, then: async (page) => expect.poll(() => rootClass(page)).toContain("right-panel-collapsed") },
    { keys: "Control+r", workspace: true, claimed: true, then: (page) => page.getByRole("region", { name: "Changes" }).waitFor() },
    { keys: "Control+Backquote", workspace: true, claimed: true, then: (page) => page.getByRole("region", { name: "Terminal" }).waitFor() },
    { keys: "Control+Shift+L", workspace: true, claimed: true, then: (page) => page.getByRole("region", { name: "Checks" }).waitFor() },
    { keys: "Control+d", workspace: true, claimed: true },
    { keys: "Control+Shift+BracketRight", workspace: true, claimed: true },
    { keys: "Control+BracketLeft", workspace: true, claimed: true },
    { keys: "Control+BracketRight", workspace: true, claimed: false },
    { keys: "Control+Alt+b", workspace: true, claimed: false },
    { keys: "Control+z", workspace: true, claimed: false },
    { keys: "Control+n", workspace: true, claimed: true, then: (page) => page.getByRole("textbox", { name: "Branch name" }).waitFor() },
    // The dialog takes its own Escape.
    { keys: "Escape", workspace: true, then: (page) => page.getByRole("textbox", { name: "Branch name" }).waitFor({ state: "detached" }) },
    { keys: "Control+Comma", workspace: true, claimed: true, then: (page) => page.getByRole("region", { name: "Settings", exact: true }).waitFor() },
    { keys: "Escape", workspace: true, claimed: false, then: (page) => page.getByRole("region", { name: "Settings", exact: true }).waitFor({ state: "detached" }) },
    { keys: "Control+Shift+N", workspace: true, claimed: true, then: (page) => page.getByRole("heading", { name: "New task" }).waitFor() },
    { keys: "Control+r", workspace: false, claimed: false },
    { keys: "Control+n", workspace: false, claimed: false },
    { keys: "Control+Backquote", workspace: false, claimed: false },
    { keys: "Control+o", workspace: false, claimed: true, then: () => expect.poll(() => calls("app_pick_folder").length).toBe(1) },
  ];

  it("claims the table's shortcuts only where they apply, and runs their commands", async () => {
    const { page, console: lines } = await harness.open({
      handlers: { list_workspaces: () => [REPO], app_pick_folder: () => null },
      viewport: { width: 1280, height: 760 },
    });
    await page.evaluate(() => {
      const seen: Array<{ key: string; prevented: boolean; repeat: boolean }> = [];
      (window as unknown as { seenKeys: typeof seen }).seenKeys = seen;
      window.addEventListener("keydown", (event) => {
        if (["Control", "Shift", "Alt"].includes(event.key)) return;
        seen.push({ key: event.key, prevented: event.defaultPrevented, repeat: event.repeat });
        if (event.ctrlKey) event.preventDefault(); // keep the browser's own shortcuts out of the test
      });
    });
    const seen = () => page.evaluate(() => (window as unknown as { seenKeys: Array<{ prevented: boolean; repeat: boolean }> }).seenKeys);
    await page.getByRole("button", { name: /alpha/ }).click();
    for (const [index, row] of rows.entries()) {
      // The context the row is meant for (the settings page hides the workbench, so it is not checked there).
      if ((await page.locator('[aria-label="Settings"]').count()) === 0) {
        const active = (await page.locator("h1", { hasText: "Untitled work" }).count()) === 1;
        expect(active, `row ${index} needs a workspace: ${row.workspace}`).toBe(row.workspace);
      }
      await page.keyboard.press(row.keys);
      await expect.poll(seen).toHaveLength(index + 1);
      if (row.claimed !== undefined) expect((await seen())[index].prevented, `${row.keys} (row ${index}) claimed`).toBe(row.claimed);
      await row.then?.(page);
    }
    expect(consoleErrors(lines)).toEqual([]);
  });

  it("holding Ctrl+N opens one new-branch dialog, not one per repeat", async () => {
    const { page } = await harness.open({ handlers: { list_workspaces: () => [REPO] } });
    await page.getByRole("button", { name: /alpha/ }).click();
    // The shortcut needs an active workspace; a held key repeats, and repeats open nothing.
    await page.locator("h1", { hasText: "Untitled work" }).waitFor();
    await page.keyboard.down("Control");
    await page.keyboard.down("n");
    await page.keyboard.down("n");
    await page.keyboard.up("n");
    await page.keyboard.up("Control");
    await expect.poll(() => page.getByRole("textbox", { name: "Branch name" }).count()).toBe(1);
    expect(await page.getByRole("dialog").count()).toBe(1);
  });
});

describe("menu events and dialogs", () => {
  it("shows two failures one after the other, in the order they happened", async () => {
    let failures = 0;
    const { page } = await harness.open({
      handlers: {
        app_pick_folder: () => {
          failures += 1;
          throw `picker failure ${failures}`;
        },
      },
    });
    await live(page);
    harness.server.emit("menu-add-workspace", null);
    await expect.poll(() => failures).toBe(1);
    harness.server.emit("menu-add-workspace", null);
    await expect.poll(() => failures).toBe(2);
    for (const n of [1, 2]) {
      const alert = page.getByRole("alertdialog", { name: "Failed to add workspace" });
      await expect.poll(() => alert.textContent()).toContain(`picker failure ${n}`);
      expect(await page.getByRole("alertdialog").count()).toBe(1);
      await alert.getByRole("button", { name: "OK" }).click();
    }
    await expect.poll(() => page.getByRole("alertdialog").count()).toBe(0);
    // Each failure is in the debug log as well.
    await page.setViewportSize({ width: 400, height: 760 });
    await page.getByRole("button", { name: "Log" }).click();
    await expect.poll(() => page.getByText("workspace/add error").count()).toBe(2);
  });

  it("opens the settings at the section an event names", async () => {
    const { page } = await harness.open();
    await live(page);
    const heading = () => page.getByRole("region", { name: "Settings", exact: true }).getByRole("heading", { level: 1 }).textContent();
    for (const { payload, want } of [
      { payload: "claude_code", want: "Local Agents" },
      { payload: null, want: "Local Agents" }, // already open: nothing selected leaves the section
      { payload: "experimental", want: "Beta" },
      { payload: "repository", want: "Beta" },
    ]) {
      harness.server.emit("open-settings", payload);
      await expect.poll(heading).toBe(want);
    }
    await page.keyboard.press("Escape");
    for (const { payload, want } of [
      { payload: "repository", want: "General" },
      { payload: "codex", want: "Local Agents" },
    ]) {
      harness.server.emit("open-settings", payload);
      await expect.poll(heading).toBe(want);
      await page.keyboard.press("Escape");
    }
  });

  it.each([
    { name: "no update", answer: () => null, text: "You’re up to date." },
    { name: "an update", answer: () => ({ version: "9.9.9", notes: null, url: "https://example.test/dl" }), text: "A new version is available." },
    {
      name: "a failure",
      answer: () => {
        throw "Update checks are not configured.";
      },
      text: "Update checks are not configured.",
    },
  ])("the menu's update check shows $name", async ({ answer, text }) => {
    const { page } = await harness.open({ handlers: { app_check_update: answer } });
    await live(page);
    harness.server.emit("updater-check", null);
    await expect.poll(() => page.getByRole("status", { name: "Update" }).textContent()).toContain(text);
  });
});

it("the quiet check at start shows neither the absence of an update nor its failure", async () => {
  for (const answer of [() => null, () => Promise.reject("Update checks are not configured.")]) {
    const { page } = await harness.open({ handlers: { app_check_update: answer } });
    await expect.poll(() => calls("app_check_update").length).toBe(1);
    await page.waitForTimeout(200);
    expect(await page.getByRole("status", { name: "Update" }).count()).toBe(0);
  }
});

describe("settings view", () => {
  it("saves whole records in order, keeps unknown keys, and sends null to clear a key", async () => {
    let configured = true;
    const { page } = await harness.open({
      handlers: {
        get_app_settings: () => ({ ...ONBOARDED, scratchpadEnabled: true, cloudEnabled: true, theme: "blue", futureKey: [1] }),
        get_codex_api_key_status: () => ({ configured }),
        set_codex_api_key: (args) => {
          configured = args.apiKey !== null;
          return { configured };
        },
      },
    });
    await live(page);
    await page.keyboard.press("Control+Comma");
    await page.getByRole("button", { name: "Beta" }).click();
    await page.getByRole("switch", { name: "Enable all beta features" }).click();
    await expect.poll(() => calls("update_app_settings").length).toBe(1);
    expect(calls("update_app_settings")[0].args).toEqual({
      settings: { ...ONBOARDED, scratchpadEnabled: false, cloudEnabled: false, theme: "dark", futureKey: [1] },
    });
    await expect.poll(() => page.getByRole("switch", { name: "Cloud" }).getAttribute("aria-checked")).toBe("false");

    await page.getByRole("button", { name: "Cloud Agents" }).click();
    const card = page.getByRole("region", { name: "Codex" });
    await card.getByLabel("OpenAI API key").fill("   ");
    expect(await card.getByRole("button", { name: "Save key" }).count()).toBe(0);
    await card.getByRole("button", { name: "Clear saved key" }).click();
    await expect.poll(() => calls("set_codex_api_key").map((call) => call.args)).toEqual([{ apiKey: null }]);
    await expect.poll(() => card.getByText("Key saved").count()).toBe(0);
  });

  it("a failed save keeps what was shown and the next save still runs", async () => {
    let attempt = 0;
    const { page } = await harness.open({
      handlers: {
        update_app_settings: (args) => {
          attempt += 1;
          if (attempt === 1) throw "disk full";
          return args.settings;
        },
      },
    });
    await live(page);
    await page.keyboard.press("Control+Comma");
    const sounds = page.getByRole("switch", { name: "Notification sounds" });
    await sounds.click();
    await expect.poll(() => page.getByText("disk full").count()).toBe(1);
    expect(await sounds.getAttribute("aria-checked")).toBe("true");
    await sounds.click();
    await expect.poll(() => sounds.getAttribute("aria-checked")).toBe("false");
    expect(calls("update_app_settings").map((call) => (call.args!.settings as { notificationSoundsEnabled: boolean }).notificationSoundsEnabled)).toEqual([
      false,
      false,
    ]);
  });
});
