// Product analytics: the four events the workbench sends. The project key and ingestion host are
// build settings (VITE_ANALYTICS_KEY, VITE_ANALYTICS_HOST); without both the client does nothing
// and the vendor's library is never loaded. A failing call is never reported.

import { createContext, useContext, type ReactNode } from "react";

export interface AnalyticsConfig {
  key: string;
  host: string;
}

export interface AnalyticsClient {
  capture(event: string, properties: Record<string, unknown>): void;
}

export interface AnalyticsVendor {
  init(key: string, options: { api_host: string }): unknown;
  capture(event: string, properties: Record<string, unknown>): unknown;
}

export function analyticsConfigFrom(env: Record<string, unknown>): AnalyticsConfig | null {
  const key = typeof env.VITE_ANALYTICS_KEY === "string" ? env.VITE_ANALYTICS_KEY.trim() : "";
  const host = typeof env.VITE_ANALYTICS_HOST === "string" ? env.VITE_ANALYTICS_HOST.trim() : "";
  return key && host ? { key, host } : null;
}

const noopClient: AnalyticsClient = { capture: () => undefined };

// Captures made before the vendor library has loaded are sent once it is there.
export function createAnalyticsClient(
  config: AnalyticsConfig | null,
  loadVendor: () => Promise<AnalyticsVendor> = async () => (await import("posthog-js")).default,
): AnalyticsClient {
  if (!config) return noopClient;
  let vendor: AnalyticsVendor | null = null;
  let queue: Array<[string, Record<string, unknown>]> | null = [];
  const send = (target: AnalyticsVendor, event: string, properties: Record<string, unknown>) => {
    try {
      target.capture(event, properties);
    } catch {
      // Analytics never disturbs the page.
    }
  };
  loadVendor()
    .then((loaded) => {
      loaded.init(config.key, { api_host: config.host });
      vendor = loaded;
      for (const [event, properties] of queue ?? []) send(loaded, event, properties);
    })
    .catch(() => undefined)
    .finally(() => {
      queue = null;
    });
  return {
    capture(event, properties) {
      if (vendor) send(vendor, event, properties);
      else queue?.push([event, properties]);
    },
  };
}

export function trackPromptEvent(client: AnalyticsClient, prompt: { model?: string | null; hasImages: boolean; promptLength: number }) {
  const properties: Record<string, unknown> = { hasImages: prompt.hasImages, promptLength: prompt.promptLength };
  if (prompt.model) properties.model = prompt.model;
  client.capture("prompt_event", properties);
}

export function trackProjectOpened(client: AnalyticsClient, totalProjects: number) {
  client.capture("project_opened", { totalProjects });
}

export function trackWorktreeCreated(client: AnalyticsClient, parentProject: string) {
  client.capture("worktree_created", { parentProject });
}

// Only that feedback was sent, with how many images: the text goes to the feedback endpoint alone, and no
// GitHub login is looked up for it.
export function trackFeedbackSubmitted(client: AnalyticsClient, feedback: { images: number }) {
  client.capture("feedback_submitted", { images: feedback.images });
}

const AnalyticsContext = createContext<AnalyticsClient>(noopClient);

export function AnalyticsProvider({ client, children }: { client: AnalyticsClient; children: ReactNode }) {
  return <AnalyticsContext.Provider value={client}>{children}</AnalyticsContext.Provider>;
}

export const useAnalytics = () => useContext(AnalyticsContext);
