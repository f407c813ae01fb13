// The settings of a new installation, as the backend answers them (its own default theme is "system").
import { DEFAULT_APP_SETTINGS } from "../../../src/features/settings/settingsModel";

export const DEFAULT_SETTINGS = { ...DEFAULT_APP_SETTINGS, theme: "system" };
