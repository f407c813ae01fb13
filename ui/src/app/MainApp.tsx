// The main window: the three gates every launch passes (sign-in, first-run onboarding, the workbench),
// each with the drag strip above it. It holds the settings model and the workspace list for every view.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { bridge, NO_TOKEN, pageBridgeToken } from "../bridge/transport";
import { useAppDialog } from "../components/AppDialog";
import { Button } from "../components/Button";
import { isInsideShell, startDragging } from "../bridge/shell";
import { ConnectionBanner, GoneNotice, RestartNotice } from "../features/threads";
import { LandingPage, useAccountSession } from "../features/account";
import { OnboardingFlow, type OnboardingAgent } from "../features/onboarding";
import { useAppSettings } from "../features/settings";
import { useWorkspaceList } from "../features/sidebar";
import { primaryWorktreeOf, topLevelId } from "../lib/workspaceList";
import { useDebugLog } from "../services/debugLog";
import { Workbench } from "./Workbench";
import { useStartupNotices } from "../services/startupNotices";

// The strip the window can be dragged by. The Linux window keeps its own title bar, so it is inert there.
function DragStrip() {
  return (
    <div
      id="titlebar"
      data-drag-region
      className="h-0 shrink-0"
      onMouseDown={(event) => {
        if (event.button === 0 && event.buttons === 1) void startDragging();
      }}
    />
  );
}

// The event socket's state, on the root element for whoever needs to know the page is live.
function useConnectionState() {
  return useSyncExternalStore(
    (callback) => bridge().onConnectionState(callback),
    () => bridge().connectionState(),
  );
}

export function MainApp() {
  const connection = useConnectionState();
  const [wasOpen, setWasOpen] = useState(false);
  useEffect(() => {
    if (connection === "open") setWasOpen(true);
  }, [connection]);
  const session = useAccountSession();
  const model = useAppSettings();
  const log = useDebugLog();
  const dialog = useAppDialog();
  useStartupNotices();
  // A new token (the new address opened in this tab) ends a refusal, and Korvanth answering again at this address
  // (a restart from the page, or a fixed port) ends a time when it was gone. A page that could read nothing
  // meanwhile starts again (its token is kept for this tab); a loaded workbench only reconnects, keeping its
  // drafts, and reads its threads again.
  const wasRefused = useRef(false);
  const loadFailed = model.loadError !== null;
  useEffect(() => {
    if (connection === "refused" || connection === "gone") wasRefused.current = true;
    // Only an open socket ends it here (a new address is handled below); a socket closed because nothing
    // listens ("idle") is no sign that Korvanth is back, and reloading on it would loop.
    else if (wasRefused.current && connection === "open") {
      wasRefused.current = false;
      if (loadFailed) window.location.reload();
    }
  }, [connection, loadFailed]);
  // A page that could read nothing (its token refused) starts again once the new address is opened in this tab:
  // the bridge takes the new token from the fragment before this runs.
  useEffect(() => {
    if (!loadFailed) return;
    const failedWith = pageBridgeToken();
    const onNewAddress = () => {
      if (pageBridgeToken() !== failedWith) window.location.reload();
    };
    window.addEventListener("hashchange", onNewAddress);
    return () => window.removeEventListener("hashchange", onNewAddress);
  }, [loadFailed]);
  const workspaces = useWorkspaceList({ codexBin: model.settings.codexBin, addDebugEntry: log.addDebugEntry, confirm: dialog.confirm, prompt: dialog.prompt });
  // The repository onboarding added: the workbench's home page starts with it.
  const [onboardedRepositoryId, setOnboardedRepositoryId] = useState<string | null>(null);
  const [isCompleting, setIsCompleting] = useState(false);

  const completeOnboarding = useCallback(
    async (agent: OnboardingAgent) => {
      setIsCompleting(true);
      try {
        await model.saveSettings({ ...model.settings, onboardingCompleted: true, preferredCodingAgent: agent });
        workspaces.setActiveWorkspaceId(null);
      } catch (error) {
        console.error("Failed to complete onboarding", error);
      } finally {
        setIsCompleting(false);
      }
    },
    [model, workspaces],
  );

  const addFirstRepository = useCallback(
    async (agent: OnboardingAgent) => {
      const added = await workspaces.addWorkspace();
      if (!added) return null;
      try {
        await workspaces.updateWorkspaceSettings(added.id, { ...added.settings, agentProvider: agent });
        const primary = primaryWorktreeOf(await workspaces.refreshWorkspaces(), added.id);
        if (primary) await workspaces.updateWorkspaceSettings(primary.id, { ...primary.settings, agentProvider: agent });
      } catch (error) {
        console.error("Failed to apply preferred agent", error);
      }
      setOnboardedRepositoryId(topLevelId(added));
      return added.name;
    },
    [workspaces],
  );

  let content: React.ReactNode;
  if (!isInsideShell()) {
    content = (
      <p role="alert" className="m-auto max-w-md p-6 text-center text-sm text-zinc-300">
        {NO_TOKEN}
      </p>
    );
  } else if (model.loadError) {
    // Settings that cannot be read say nothing about onboarding: show why, never the first-run screens.
    content = (
      <div role="alert" className="m-auto flex max-w-md flex-col items-center gap-3 p-6 text-center text-sm text-zinc-300">
        {connection === "refused" ? (
          <RestartNotice />
        ) : connection === "gone" ? (
          <GoneNotice />
        ) : (
          <p>Korvanth could not read its settings: {model.loadError}</p>
        )}
        {connection !== "refused" && (
          <Button variant="primary" onClick={model.reload}>
            Try again
          </Button>
        )}
      </div>
    );
  } else if (!session.isAuthenticated) {
    content = <LandingPage session={session} />;
  } else if (!model.isLoading && !model.settings.onboardingCompleted && isInsideShell()) {
    content = <OnboardingFlow onComplete={(agent) => void completeOnboarding(agent)} isCompleting={isCompleting} onAddRepository={addFirstRepository} />;
  } else {
    content = (
      <Workbench
        settings={model.settings}
        settingsLoaded={!model.isLoading}
        saveSettings={model.queueSaveSettings}
        workspaces={workspaces}
        initialHomeRepositoryId={onboardedRepositoryId}
        accountService={session.service}
        log={log}
      />
    );
  }
  return (
    <div className="flex h-screen flex-col overflow-hidden" data-connection={connection}>
      <DragStrip />
      {!model.loadError && <ConnectionBanner state={connection} wasOpen={wasOpen} />}
      {content}
    </div>
  );
}
