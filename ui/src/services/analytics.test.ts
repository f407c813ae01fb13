import { describe, expect, it, vi } from "vitest";
import {
  analyticsConfigFrom,
  createAnalyticsClient,
  trackFeedbackSubmitted,
  trackPromptEvent,
  type AnalyticsVendor,
} from "./analytics";

function fakeVendor() {
  const vendor = { init: vi.fn(), capture: vi.fn() } satisfies AnalyticsVendor;
  return vendor;
}

describe("analytics client", () => {
  it.each([
    { env: {}, want: null },
    { env: { VITE_ANALYTICS_KEY: "phc_x" }, want: null },
    { env: { VITE_ANALYTICS_KEY: "  ", VITE_ANALYTICS_HOST: "https://eu.example.test" }, want: null },
    { env: { VITE_ANALYTICS_KEY: " phc_x ", VITE_ANALYTICS_HOST: "https://eu.example.test" }, want: { key: "phc_x", host: "https://eu.example.test" } },
  ])("config from $env", ({ env, want }) => {
    expect(analyticsConfigFrom(env)).toEqual(want);
  });

  it("never loads the vendor library without a key and host", () => {
    const load = vi.fn(async () => fakeVendor());
    createAnalyticsClient(null, load).capture("prompt_event", {});
    expect(load).not.toHaveBeenCalled();
  });

  it("sends events captured before the library loaded, and ignores failing calls", async () => {
    const vendor = fakeVendor();
    const client = createAnalyticsClient({ key: "phc_k", host: "https://h.test" }, async () => vendor);
    trackPromptEvent(client, { model: null, hasImages: false, promptLength: 5 });
    await vi.waitFor(() => expect(vendor.capture).toHaveBeenCalledTimes(1));
    expect(vendor.init).toHaveBeenCalledWith("phc_k", { api_host: "https://h.test" });
    expect(vendor.capture).toHaveBeenCalledWith("prompt_event", { hasImages: false, promptLength: 5 });

    vendor.capture.mockImplementation(() => {
      throw new Error("offline");
    });
    expect(() => trackPromptEvent(client, { model: "gpt-5", hasImages: true, promptLength: 1 })).not.toThrow();
    expect(vendor.capture).toHaveBeenLastCalledWith("prompt_event", { model: "gpt-5", hasImages: true, promptLength: 1 });
  });

  it("sends none of the feedback text", () => {
    const capture = vi.fn();
    trackFeedbackSubmitted({ capture }, { images: 2 });
    expect(capture).toHaveBeenCalledWith("feedback_submitted", { images: 2 });
  });

  it("stays silent when the library cannot load", async () => {
    const client = createAnalyticsClient({ key: "k", host: "h" }, () => Promise.reject(new Error("blocked")));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(() => client.capture("project_opened", { totalProjects: 1 })).not.toThrow();
  });
});
