// The settings model of the main window: loads the record once, follows "app-settings-changed" (which
// also reflects the page's own saves) and saves by sending the whole record back.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { getAppSettings, updateAppSettings } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { subscribeAppSettingsChanged, useBackendEvent } from "../../bridge/events";
import type { AppSettings } from "../../bridge/types";
import { DEFAULT_APP_SETTINGS, normalizeAppSettings } from "./settingsModel";

export interface AppSettingsModel {
  settings: AppSettings;
  setSettings: (settings: AppSettings) => void;
  // Sends the record at once; answers the backend's record, which becomes the settings.
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  // Saves in the order they were asked for: each starts once the one before has settled.
  queueSaveSettings: (settings: AppSettings) => Promise<AppSettings>;
  isLoading: boolean;
  // Why the settings could not be read; null once they were. Unread settings are not "not onboarded".
  loadError: string | null;
  reload: () => void;
}

export function useAppSettings(): AppSettingsModel {
  const [settings, setSettingsState] = useState<AppSettings>(DEFAULT_APP_SETTINGS);
  const [isLoading, setIsLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  // Counts the change events taken: a load asked for before one of them answers with an older record.
  const changesTaken = useRef(0);

  useEffect(() => {
    let current = true;
    const changesBefore = changesTaken.current;
    getAppSettings().then(
      (loaded) => {
        if (!current) return;
        // The answer and the change events come over different connections: after an event, its record is the newer.
        if (changesTaken.current === changesBefore) setSettingsState(normalizeAppSettings(loaded));
        setLoadError(null);
        setIsLoading(false);
      },
      (error) => {
        if (!current) return;
        setLoadError(errorText(error));
        setIsLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [attempt]);

  const reload = useCallback(() => {
    setIsLoading(true);
    setAttempt((n) => n + 1);
  }, []);

  useBackendEvent(subscribeAppSettingsChanged, (payload) => {
    changesTaken.current += 1;
    setSettingsState(normalizeAppSettings(payload));
    setLoadError(null);
    setIsLoading(false);
  });

  const setSettings = useCallback((next: AppSettings) => setSettingsState(normalizeAppSettings(next)), []);

  const saveSettings = useCallback(async (next: AppSettings) => {
    const saved = normalizeAppSettings(await updateAppSettings(normalizeAppSettings(next)));
    setSettingsState(saved);
    return saved;
  }, []);

  const queueSaveSettings = useCallback(
    (next: AppSettings) => {
      const run = queue.current.then(
        () => saveSettings(next),
        () => saveSettings(next),
      );
      queue.current = run.catch(() => undefined);
      return run;
    },
    [saveSettings],
  );

  return useMemo(
    () => ({ settings, setSettings, saveSettings, queueSaveSettings, isLoading, loadError, reload }),
    [settings, setSettings, saveSettings, queueSaveSettings, isLoading, loadError, reload],
  );
}
