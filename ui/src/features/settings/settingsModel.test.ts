import { describe, expect, it } from "vitest";
import { DEFAULT_APP_SETTINGS, normalizeAppSettings, normalizeSettingsSection } from "./settingsModel";

describe("settings normalisation", () => {
  it.each([
    { stored: 1.26, want: 1.3 },
    { stored: 0, want: 0.1 },
    { stored: -2, want: 0.1 },
    { stored: 7, want: 3 },
    { stored: 1.04, want: 1 },
    { stored: "1.5", want: 1 },
    { stored: null, want: 1 },
    { stored: Number.NaN, want: 1 },
  ])("a stored uiScale of $stored reads as $want", ({ stored, want }) => {
    expect(normalizeAppSettings({ uiScale: stored }).uiScale).toBe(want);
  });

  it.each([
    { stored: "system", want: "system" },
    { stored: "light", want: "light" },
    { stored: "dark", want: "dark" },
    { stored: "blue", want: "dark" },
    { stored: "Dark", want: "dark" },
  ])("a stored theme $stored reads as $want", ({ stored, want }) => {
    expect(normalizeAppSettings({ theme: stored }).theme).toBe(want);
  });

  it.each([
    { stored: undefined, want: "cmd+shift+m", name: "a missing shortcut takes the default" },
    { stored: null, want: null, name: "a null shortcut stays no shortcut" },
    { stored: "   ", want: null, name: "a blank shortcut is no shortcut" },
    { stored: " ctrl+k ", want: "ctrl+k", name: "a shortcut is trimmed" },
    { stored: 5, want: null, name: "a shortcut that is not text is no shortcut" },
  ])("$name", ({ stored, want }) => {
    const record: Record<string, unknown> = {};
    if (stored !== undefined) record.composerModelShortcut = stored;
    expect(normalizeAppSettings(record).composerModelShortcut).toBe(want);
  });

  it("fills missing keys, keeps explicit nulls and keys it does not know", () => {
    const settings = normalizeAppSettings({ codexBin: "/opt/codex", dictationPreferredLanguage: null, futureKey: { a: 1 } });
    expect(settings).toEqual({ ...DEFAULT_APP_SETTINGS, codexBin: "/opt/codex", futureKey: { a: 1 } });
    expect(normalizeAppSettings("nonsense")).toEqual(DEFAULT_APP_SETTINGS);
  });
});

describe("settings section names", () => {
  it.each([
    ["general", "general"],
    [" Account ", "account"],
    ["git", "git"],
    ["display", "localAgents"],
    ["codex", "localAgents"],
    ["claudeCode", "localAgents"],
    ["claude_code", "localAgents"],
    ["Coding Agent", "localAgents"],
    ["local-agents", "localAgents"],
    ["cloud agents", "cloudAgent"],
    ["cloudAgent", "cloudAgent"],
    ["experimental", "beta"],
    ["BETA", "beta"],
    ["repository", null],
    ["", null],
    [null, null],
    ["constructor", null],
  ])("%j selects %j", (name, want) => {
    expect(normalizeSettingsSection(name)).toBe(want);
  });
});
