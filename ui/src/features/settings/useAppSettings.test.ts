import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings } from "../../bridge/types";
import { DEFAULT_APP_SETTINGS } from "./settingsModel";

let answerLoad: (settings: AppSettings) => void = () => undefined;
let emitChange: (settings: AppSettings) => void = () => undefined;

vi.mock("../../bridge/commands", () => ({
  getAppSettings: () => new Promise<AppSettings>((resolve) => (answerLoad = resolve)),
  updateAppSettings: async (settings: AppSettings) => settings,
}));
vi.mock("../../bridge/events", async () => {
  const { useEffect } = await import("react");
  return {
    subscribeAppSettingsChanged: () => () => undefined,
    useBackendEvent: (_subscribe: unknown, handler: (settings: AppSettings) => void) => {
      useEffect(() => {
        emitChange = handler;
      });
    },
  };
});

const { useAppSettings } = await import("./useAppSettings");

describe("the settings model", () => {
  beforeEach(() => {
    answerLoad = () => undefined;
    emitChange = () => undefined;
  });

  it("keeps a change event that came while the load was under way over the load's older answer", async () => {
    const { result } = renderHook(() => useAppSettings());
    expect(result.current.isLoading).toBe(true);
    act(() => emitChange({ ...DEFAULT_APP_SETTINGS, uiScale: 1.3 }));
    await act(async () => answerLoad({ ...DEFAULT_APP_SETTINGS, uiScale: 1 }));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.settings.uiScale).toBe(1.3);
  });

  it("takes the load's answer when no change came meanwhile, and later changes over it", async () => {
    const { result } = renderHook(() => useAppSettings());
    await act(async () => answerLoad({ ...DEFAULT_APP_SETTINGS, uiScale: 1.1 }));
    await waitFor(() => expect(result.current.settings.uiScale).toBe(1.1));
    act(() => emitChange({ ...DEFAULT_APP_SETTINGS, uiScale: 1.2 }));
    expect(result.current.settings.uiScale).toBe(1.2);
  });
});
