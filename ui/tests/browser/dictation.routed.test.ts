// Hold-to-talk against routed commands and pushed dictation events: holding the key starts the service,
// releasing it stops it (also when the release came before the service was listening), the composer
// shows the level and "Processing...", and the transcript lands at the cursor; the key does nothing while
// dictation is off or the model is missing; a cancel shows its message for two seconds.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { ONBOARDED_SETTINGS, startRoutedHarness, type RoutedHarness } from "./support/routed";

let harness: RoutedHarness;
beforeAll(async () => {
  harness = await startRoutedHarness();
});
afterAll(async () => {
  await harness?.close();
});

const calls = (command: string) => harness.server.calls.filter((call) => call.command === command).length;
const dictation = (event: Record<string, unknown>) => harness.server.emit("dictation-event", event);
const box = (page: Page) => page.getByRole("textbox", { name: "Message" });
const ready = { state: "ready", modelId: "base", progress: null, error: null, path: "/models/ggml-base.bin" };

async function open(enabled: boolean, status: Record<string, unknown> = ready) {
  const { page } = await harness.open({
    handlers: {
      get_app_settings: () => ({ ...ONBOARDED_SETTINGS, dictationEnabled: enabled, dictationHoldKey: "alt" }),
      dictation_model_status: () => status,
      dictation_start: () => null,
      dictation_stop: () => null,
      dictation_cancel: () => null,
    },
  });
  await box(page).waitFor();
  // The hold key listens only once the page knows the model is ready: wait for its status to come back and be drawn.
  await expect.poll(() => calls("dictation_model_status")).toBeGreaterThan(0);
  await page.waitForTimeout(300);
  return page;
}

describe("hold-to-talk", () => {
  it("records while Alt is held, shows Processing..., and inserts the transcript at the cursor", async () => {
    const page = await open(true);
    await box(page).fill("please fix");
    await expect.poll(() => page.evaluate(() => document.querySelector("textarea")?.value)).toBe("please fix");
    await page.keyboard.down("Alt");
    await expect.poll(() => calls("dictation_start")).toBe(1);
    dictation({ type: "state", state: "listening" });
    dictation({ type: "level", value: 0.7 });
    await page.getByRole("status", { name: "Listening" }).waitFor();
    await page.keyboard.up("Alt");
    await expect.poll(() => calls("dictation_stop")).toBe(1);
    dictation({ type: "state", state: "processing" });
    await page.getByText("Processing...").waitFor();
    // Enter does not send while the words are on their way.
    await box(page).press("Enter");
    dictation({ type: "transcript", text: " the login button " });
    dictation({ type: "state", state: "idle" });
    await expect.poll(() => box(page).inputValue()).toBe("please fix the login button");
    await page.getByText("Processing...").waitFor({ state: "detached" });
  });

  it("a tap released before the service listens still stops the recording once it does", async () => {
    const page = await open(true);
    await page.keyboard.down("Alt");
    await page.keyboard.up("Alt");
    await expect.poll(() => calls("dictation_start")).toBe(1);
    expect(calls("dictation_stop")).toBe(0);
    dictation({ type: "state", state: "listening" });
    await expect.poll(() => calls("dictation_stop")).toBe(1);
  });

  it("does nothing while dictation is off or the model is not downloaded", async () => {
    for (const [enabled, status] of [
      [false, ready],
      [true, { ...ready, state: "missing", path: null }],
    ] as const) {
      const page = await open(enabled, status);
      await page.waitForTimeout(300);
      await page.keyboard.down("Alt");
      await page.keyboard.up("Alt");
      await page.waitForTimeout(300);
      expect(calls("dictation_start"), JSON.stringify({ enabled, status })).toBe(0);
    }
  });

  it("shows a refused start as an error until dismissed, and a cancel's message for two seconds", async () => {
    const page = await open(true);
    dictation({ type: "error", message: "No microphone input device available." });
    await page.getByText("No microphone input device available.").waitFor();
    await page.getByRole("button", { name: "Dismiss" }).click();
    await page.getByText("No microphone input device available.").waitFor({ state: "detached" });
    dictation({ type: "canceled", message: "Dictation canceled." });
    await page.getByText("Dictation canceled.").waitFor();
    await page.getByText("Dictation canceled.").waitFor({ state: "detached", timeout: 4_000 });
  });
});
