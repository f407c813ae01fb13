import { Circle } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { getAppSettings } from "../bridge/commands";
import { errorText } from "../bridge/errors";
import { subscribeAppSettingsChanged, useBackendEvent } from "../bridge/events";
import { bridge, type ConnectionState } from "../bridge/transport";
import type { AppSettings } from "../bridge/types";
import { DebugLogPanel } from "../services/DebugLogPanel";
import { debugEntryId, useDebugLog, type DebugLog } from "../services/debugLog";
import { PRODUCT_NAME } from "./appConfig";

type SettingsState =
  | { status: "loading" }
  | { status: "ready"; settings: AppSettings }
  | { status: "error"; error: string };

function reportError(addDebugEntry: DebugLog["addDebugEntry"], label: string, error: unknown) {
  addDebugEntry({ id: debugEntryId("error", label), timestamp: Date.now(), source: "error", label, payload: errorText(error) });
}

function useConnectionState(): ConnectionState {
  return useSyncExternalStore(
    (callback) => bridge().onConnectionState(callback),
    () => bridge().connectionState(),
  );
}

const connectionLabel: Record<ConnectionState, string> = {
  idle: "Connecting…",
  connecting: "Connecting…",
  open: "Connected",
  closed: "Disconnected",
};

const connectionColour: Record<ConnectionState, string> = {
  idle: "text-zinc-400",
  connecting: "text-zinc-400",
  open: "text-green-400",
  closed: "text-red-400",
};

// The main window until the workbench arrives: the backend connection and the settings it holds.
export function MainView() {
  const log = useDebugLog();
  const [settings, setSettings] = useState<SettingsState>({ status: "loading" });
  const connection = useConnectionState();
  const { addDebugEntry } = log;

  useEffect(() => {
    let current = true;
    getAppSettings().then(
      (loaded) => current && setSettings({ status: "ready", settings: loaded }),
      (error) => {
        if (!current) return;
        setSettings({ status: "error", error: errorText(error) });
        reportError(addDebugEntry, "settings/load error", error);
      },
    );
    return () => {
      current = false;
    };
  }, [addDebugEntry]);

  useBackendEvent(subscribeAppSettingsChanged, (next) => setSettings({ status: "ready", settings: next }), {
    enabled: settings.status !== "error",
    onError: (error) => reportError(addDebugEntry, "events/listen error", error),
  });

  const state: ConnectionState = settings.status === "error" ? "closed" : connection;
  return (
    <main className="mx-auto flex h-screen max-w-3xl flex-col gap-4 p-6">
      <header className="flex items-center justify-between">
        <h1 className="text-xl font-semibold">{PRODUCT_NAME}</h1>
        <span role="status" aria-label="Backend connection" className={`flex items-center gap-1.5 text-sm ${connectionColour[state]}`}>
          <Circle size={8} fill="currentColor" aria-hidden />
          {settings.status === "error" ? "Not connected" : connectionLabel[state]}
        </span>
      </header>
      <section aria-label="Settings" className="rounded-lg border border-zinc-800 bg-zinc-900/60 p-4 text-sm">
        {settings.status === "loading" && <p className="text-zinc-400">Loading settings…</p>}
        {settings.status === "error" && <p className="whitespace-pre-line text-red-400">{settings.error}</p>}
        {settings.status === "ready" && <SettingsSummary settings={settings.settings} />}
      </section>
      <DebugLogPanel log={log} />
    </main>
  );
}

function SettingsSummary({ settings }: { settings: AppSettings }) {
  const rows: Array<[string, string]> = [
    ["Theme", settings.theme],
    ["Default access mode", settings.defaultAccessMode],
    ["Codex executable", settings.codexBin ?? "codex (from PATH)"],
    ["Onboarding completed", settings.onboardingCompleted ? "yes" : "no"],
  ];
  return (
    <dl className="grid grid-cols-[max-content_1fr] gap-x-6 gap-y-1">
      {rows.map(([name, value]) => (
        <div key={name} className="contents">
          <dt className="text-zinc-400">{name}</dt>
          <dd data-setting={name}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
