// The built page against the routed bridge: token hand-over, settings that follow their event, a page
// without a token, and the About window.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { consoleErrors, ONBOARDED_SETTINGS, startRoutedHarness, type RoutedHarness } from "./support/routed";

let harness: RoutedHarness;

beforeAll(async () => {
  harness = await startRoutedHarness();
});

afterAll(async () => {
  await harness?.close();
});

describe("main window", () => {
  it("takes the token from the fragment, loads the settings and follows their changes", async () => {
    const { page, console: lines } = await harness.open({ handlers: { get_app_settings: () => ONBOARDED_SETTINGS } });
    await expect.poll(() => page.getByRole("heading", { name: "New task" }).count()).toBe(1);
    expect(page.url()).toBe(`${harness.server.origin}/`);
    // The workbench draws while its settings load, so the heading can come before the settings call is in.
    await expect.poll(() => harness.server.calls).toContainEqual({ command: "get_app_settings", args: undefined });

    // The scale follows the event that every save and every other page's change sends.
    await expect.poll(() => harness.server.socketCount()).toBeGreaterThan(0);
    harness.server.emit("app-settings-changed", { ...ONBOARDED_SETTINGS, uiScale: 1.26 });
    const scale = () => page.getByTestId("workbench").evaluate((element) => getComputedStyle(element).getPropertyValue("--ui-scale"));
    await expect.poll(scale).toBe("1.3");

    // A reload of the same tab keeps working from sessionStorage.
    await page.reload();
    await expect.poll(() => page.getByRole("heading", { name: "New task" }).count()).toBe(1);
    expect(consoleErrors(lines)).toEqual([]);
    expect(lines.join("\n")).not.toContain(harness.server.token);
  });

  it("calls nothing without a token and says so", async () => {
    const { page } = await harness.open();
    await page.goto(`${harness.server.origin}/`);
    // The first load's own calls must have arrived before the count starts.
    await page.waitForLoadState("networkidle");
    await page.evaluate(() => sessionStorage.removeItem("korvanth.token"));
    harness.server.calls.length = 0;
    await page.reload();
    await expect.poll(() => page.getByRole("alert").textContent()).toContain("opened without its access token");
    expect(harness.server.calls).toEqual([]);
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
  ])("$name and never loads the main application", async ({ version, want }) => {
    const { page } = await harness.open({ path: "/index.html?window=about", handlers: { app_version: version } });
    await expect.poll(() => page.getByText(want).count()).toBe(1);
    expect(await page.title()).toBe("About Korvanth");
    expect(await page.getByRole("img", { name: "Korvanth icon" }).evaluate((img: HTMLImageElement) => img.naturalWidth)).toBeGreaterThan(0);
    expect(harness.server.calls.map((call) => call.command)).toEqual(["app_version"]);
  });
});
