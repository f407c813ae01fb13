// The built page against a stand-in bridge: token hand-over, a routed command, pushed events and
// the About window.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium, watchConsole, type Browser } from "./support/chromium";
import { DEFAULT_SETTINGS } from "./support/settings";
import { startStaticServer, type CommandHandler, type StaticServer } from "./support/staticServer";

let browser: Browser;
let server: StaticServer;
let page: Page;
let consoleLines: string[];
const handlers: Record<string, CommandHandler> = {};

beforeAll(async () => {
  browser = await launchChromium();
  server = await startStaticServer(
    new Proxy(handlers, { get: (target, name: string) => target[name] }) as Record<string, CommandHandler>,
  );
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

beforeEach(async () => {
  for (const key of Object.keys(handlers)) delete handlers[key];
  handlers.get_app_settings = () => DEFAULT_SETTINGS;
  server.calls.length = 0;
  page = await browser.context.newPage();
  consoleLines = watchConsole(page);
});

afterEach(async () => {
  await page.close();
});

const setting = (name: string) => page.locator(`[data-setting="${name}"]`);
const settingsSection = () => page.getByRole("region", { name: "Settings" });

describe("main window", () => {
  it("takes the token from the fragment, loads the settings and follows their changes", async () => {
    await page.goto(`${server.origin}/#token=${server.token}`);
    await expect.poll(() => setting("Theme").textContent()).toBe("system");
    expect(page.url()).toBe(`${server.origin}/`);
    expect(server.calls).toContainEqual({ command: "get_app_settings", args: undefined });
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Connected");

    server.emit("app-settings-changed", { ...DEFAULT_SETTINGS, theme: "dark" });
    await expect.poll(() => setting("Theme").textContent()).toBe("dark");

    // A reload of the same tab keeps working from sessionStorage.
    await page.reload();
    await expect.poll(() => setting("Theme").textContent()).toBe("system");
    expect(consoleLines.filter((line) => line.startsWith("error") || line.startsWith("pageerror"))).toEqual([]);
    expect(consoleLines.join("\n")).not.toContain(server.token);
  });

  it("calls nothing without a token and says so", async () => {
    await page.goto(`${server.origin}/`);
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Not connected");
    await expect.poll(() => settingsSection().textContent()).toContain("opened without its access token");
    expect(server.calls).toEqual([]);
    expect(server.socketCount()).toBe(0);
  });

  it("shows a failed settings load and records it in the debug log", async () => {
    handlers.get_app_settings = () => {
      throw "Failed to read settings: disk on fire";
    };
    await page.goto(`${server.origin}/#token=${server.token}`);
    await expect.poll(() => settingsSection().textContent()).toBe("Failed to read settings: disk on fire");
    await expect.poll(() => page.getByText("settings/load error").count()).toBe(1);
  });
});

describe("about window", () => {
  it.each([
    { name: "shows the backend's version", version: () => "0.25.6", want: "Version: 0.25.6" },
    {
      name: "shows a dash when the version cannot be read",
      version: () => {
        throw "no version";
      },
      want: "Version: —",
    },
  ])("$name and never loads the main view", async ({ version, want }) => {
    handlers.app_version = version;
    await page.goto(`${server.origin}/index.html?window=about#token=${server.token}`);
    await expect.poll(() => page.getByText(want).count()).toBe(1);
    expect(await page.title()).toBe("About Korvanth");
    expect(await page.getByRole("img", { name: "Korvanth icon" }).evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    expect(server.calls.map((call) => call.command)).toEqual(["app_version"]);
  });
});
