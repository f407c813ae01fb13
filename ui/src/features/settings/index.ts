// What the rest of the page may use of settings: the settings model hook, the view, and its sections.
export { SettingsView } from "./SettingsView";
export { useAppSettings } from "./useAppSettings";
export { normalizeSettingsSection, type SettingsSection } from "./settingsModel";
