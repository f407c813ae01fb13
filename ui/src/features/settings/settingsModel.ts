// The page's copy of the application settings: the interface defaults, the normalisation every record
// passes on its way in and out, and the settings sections with the names that select them.

import type { AppSettings } from "../../bridge/types";

// Used for every key the backend's record lacks, and until the first load answers. The backend's own
// default theme is "system"; this one applies only before the first answer.
export const DEFAULT_APP_SETTINGS: AppSettings = {
  codexBin: null,
  preferredCodingAgent: null,
  defaultAccessMode: "current",
  composerModelShortcut: "cmd+shift+m",
  composerAccessShortcut: "cmd+shift+a",
  composerReasoningShortcut: "cmd+shift+r",
  lastComposerModelId: null,
  lastComposerReasoningEffort: null,
  uiScale: 1,
  theme: "dark",
  notificationSoundsEnabled: true,
  dictationEnabled: false,
  dictationModelId: "base",
  dictationPreferredLanguage: null,
  dictationHoldKey: "alt",
  onboardingCompleted: false,
  scratchpadEnabled: false,
  cloudEnabled: false,
  repoBranchSetup: {},
};

// Rounded to the nearest 0.1 and kept within 0.1 to 3; anything that is not a finite number is 1.
export function normalizeUiScale(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  const rounded = Math.round(value * 10) / 10;
  return Math.min(3, Math.max(0.1, rounded));
}

export function normalizeTheme(value: unknown): string {
  return value === "system" || value === "light" || value === "dark" ? value : "dark";
}

// A composer shortcut is a text such as "cmd+shift+m"; null (or a blank text) means no shortcut.
export function normalizeShortcut(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
}

const SHORTCUT_KEYS = ["composerModelShortcut", "composerAccessShortcut", "composerReasoningShortcut"] as const;

// The record merged over the defaults (only keys it lacks take the default; an explicit null stays)
// and normalised. Keys the page does not know are kept, so that saving never drops them.
export function normalizeAppSettings(record: unknown): AppSettings {
  const source = record && typeof record === "object" && !Array.isArray(record) ? (record as Record<string, unknown>) : {};
  const merged: Record<string, unknown> = { ...DEFAULT_APP_SETTINGS };
  for (const [key, value] of Object.entries(source)) {
    if (value !== undefined) merged[key] = value;
  }
  merged.uiScale = normalizeUiScale(merged.uiScale);
  merged.theme = normalizeTheme(merged.theme);
  for (const key of SHORTCUT_KEYS) merged[key] = normalizeShortcut(merged[key]);
  return merged as unknown as AppSettings;
}

export type SettingsSection = "general" | "account" | "git" | "localAgents" | "cloudAgent" | "dictation" | "beta";

export const SETTINGS_SECTIONS: ReadonlyArray<{ id: SettingsSection; label: string }> = [
  { id: "general", label: "General" },
  { id: "account", label: "Account" },
  { id: "git", label: "Git" },
  { id: "localAgents", label: "Local Agents" },
  { id: "cloudAgent", label: "Cloud Agents" },
  { id: "dictation", label: "Dictation" },
  { id: "beta", label: "Beta" },
];

const SECTION_ALIASES: Record<string, SettingsSection> = {
  display: "localAgents",
  codex: "localAgents",
  claudecode: "localAgents",
  claude: "localAgents",
  codingagent: "localAgents",
  localagents: "localAgents",
  localagent: "localAgents",
  cloudagent: "cloudAgent",
  cloudagents: "cloudAgent",
  general: "general",
  account: "account",
  git: "git",
  beta: "beta",
  experimental: "beta",
  dictation: "dictation",
};

// The section a name selects, or null: case, white space, "_" and "-" do not matter.
export function normalizeSettingsSection(name: unknown): SettingsSection | null {
  if (typeof name !== "string") return null;
  const key = name.trim().toLowerCase().replace(/[\s_-]+/g, "");
  return Object.hasOwn(SECTION_ALIASES, key) ? SECTION_ALIASES[key] : null;
}
