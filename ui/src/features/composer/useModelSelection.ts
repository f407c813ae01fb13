// Which agent and model the composer sends with: the workspace's live model list merged into the
// catalogue, the selected model (kept in the settings as the last model), the access mode, and the
// switch of a workspace between Codex and Claude Code when a model of the other family is chosen (on the
// home page the choice holds for the next task only: the repository keeps its agent).
// The repository's own agent choice always wins over the settings' preferred agent: the preferred
// agent only decides what a new repository starts with.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { modelList } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { AppSettings, WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { useActiveThreadId, useThreadActions } from "../threads";
import { nextAccessMode, type AccessMode } from "./composerText";
import { chooseSelectedModel, familyDefault, familyOfModel, familyOfThread, mergedModels, normalizeLiveModels, type LocalFamily, type ModelOption } from "./models";
import { readStorage, writeStorage } from "../../lib/storage";

const PLAN_KEY = "korvanth.composer.planModeByThread";
const NO_MODELS: ModelOption[] = [];

// The stored plan-mode flags: only true entries, blank keys dropped; true, 1 and "1" count as set.
export function readPlanModeFlags(raw: string | null): Record<string, boolean> {
  try {
    const value = JSON.parse(raw ?? "{}");
    if (!value || typeof value !== "object" || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter(([key, flag]) => key.trim() && (flag === true || flag === 1 || flag === "1")).map(([key]) => [key, true]));
  } catch {
    return {};
  }
}

export function usePlanModeFlags() {
  const [flags, setFlags] = useState(() => readPlanModeFlags(readStorage(PLAN_KEY)));
  const setFlag = useCallback((key: string, on: boolean) => {
    setFlags((current) => {
      const next = { ...current };
      if (on) next[key] = true;
      else delete next[key];
      writeStorage(PLAN_KEY, JSON.stringify(next));
      return next;
    });
  }, []);
  return { flags, setFlag };
}

// The composer's choices that a send carries: held above the thread layer, which reads them, and
// changed through the model selection below.
export function useComposerChoice() {
  const [selectedModelId, setSelectedModelId] = useState<string | null>(null);
  const [accessMode, setAccessMode] = useState<AccessMode>("current");
  const planModes = usePlanModeFlags();
  return { selectedModelId, setSelectedModelId, accessMode, setAccessMode, planModeByThread: planModes.flags, setPlanMode: planModes.setFlag };
}
export type ComposerChoice = ReturnType<typeof useComposerChoice>;

export interface ModelSelectionOptions {
  settings: AppSettings;
  settingsLoaded: boolean;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  workspace: WorkspaceInfo | null; // the active workspace, else the home repository
  // The composer starts a new task (the home page): a model of the other family is chosen for that task
  // and the workspace's agent stays as it is.
  forNewTask: boolean;
  connected: boolean;
  selectedModelId: string | null;
  setSelectedModelId: (id: string | null) => void;
  accessMode: AccessMode;
  setAccessMode: Dispatch<SetStateAction<AccessMode>>;
  planMode: boolean;
  planBlocked: boolean;
  setPlanMode: (on: boolean) => void;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  addDebugEntry: (entry: DebugEntry) => void;
}

export interface ModelSelection {
  family: LocalFamily;
  sections: Array<{ family: LocalFamily; models: ModelOption[] }>;
  selectedModelId: string | null;
  selectedModel: ModelOption | null;
  selectModel: (id: string) => void;
  selectNextModel: () => void;
  accessMode: AccessMode;
  cycleAccessMode: () => void;
  setAccessMode: (mode: AccessMode) => void;
  // The plan-mode flag of the composer's key (the active thread, else "__home__").
  planMode: boolean;
  // Handoff is on: the supervisor decides, so plan mode cannot be switched on.
  planBlocked: boolean;
  setPlanMode: (on: boolean) => void;
}

export function useModelSelection(options: ModelSelectionOptions): ModelSelection {
  const { settings, workspace, selectedModelId, setSelectedModelId, accessMode, setAccessMode, addDebugEntry } = options;
  const threads = useThreadActions();
  const provider: LocalFamily = workspace?.settings?.agentProvider === "claude" ? "claude" : "codex";
  const activeThreadId = useActiveThreadId(workspace?.id ?? null);
  // The family chosen on the home page for the next task of this repository.
  const [taskFamily, setTaskFamily] = useState<{ workspaceId: string; family: LocalFamily } | null>(null);
  const { forNewTask } = options;
  const family: LocalFamily = forNewTask
    ? taskFamily && taskFamily.workspaceId === workspace?.id
      ? taskFamily.family
      : provider
    : activeThreadId && !/^(temp|pending)-/.test(activeThreadId)
      ? familyOfThread(activeThreadId)
      : provider;

  const debug = useCallback(
    (source: DebugEntry["source"], label: string, payload: unknown) =>
      addDebugEntry({ id: debugEntryId(source, label), timestamp: Date.now(), source, label, payload }),
    [addDebugEntry],
  );

  // Live models of the workspace's agent, loaded once per workspace and agent.
  const [live, setLive] = useState<{ key: string; family: LocalFamily; models: ModelOption[] } | null>(null);
  const loadKey = workspace ? `${workspace.id}:${provider}` : "";
  const inFlight = useRef<string | null>(null);
  useEffect(() => {
    if (!workspace || !options.connected) return;
    // An answer stands, even an empty list (asking again at once would never end); an empty one is asked again
    // once the agent has reconnected.
    if (live?.key === loadKey) return;
    if (inFlight.current === loadKey) return;
    inFlight.current = loadKey;
    debug("client", "model/list", { workspaceId: workspace.id });
    modelList(workspace.id).then(
      (answer) => {
        debug("server", "model/list response", answer);
        if (inFlight.current !== loadKey) return;
        inFlight.current = null;
        setLive({ key: loadKey, family: provider, models: normalizeLiveModels(answer) });
      },
      (error) => {
        if (inFlight.current === loadKey) inFlight.current = null;
        debug("error", "model/list error", errorText(error));
      },
    );
  }, [workspace, options.connected, loadKey, provider, live, debug]);
  useEffect(() => {
    if (!options.connected) setLive((current) => (current && current.models.length === 0 ? null : current));
  }, [options.connected]);
  // Another agent for the workspace: its old list no longer applies.
  useEffect(() => {
    if (live && live.key !== loadKey) setLive(null);
  }, [live, loadKey]);

  const liveModels = live?.key === loadKey ? live.models : NO_MODELS;
  const liveFamily = live?.key === loadKey ? live.family : null;
  const sections = useMemo(
    () => (["claude", "codex"] as LocalFamily[]).map((entry) => ({ family: entry, models: mergedModels(entry, liveModels, liveFamily) })),
    [liveModels, liveFamily],
  );
  const familyModels = sections.find((section) => section.family === family)!.models;

  const userChoice = useRef<string | null>(null);
  const latestSelected = useRef(selectedModelId);
  latestSelected.current = selectedModelId;
  // Read through a reference: the last model is read once per list, and later saves of it must not move
  // the selection.
  const latestSettings = useRef(settings);
  latestSettings.current = settings;
  const { settingsLoaded, saveSettings } = options;
  // After the list loads or the family changes: the user's choice, else the last model, else the default pick.
  useEffect(() => {
    if (!settingsLoaded) return;
    const next = chooseSelectedModel({
      models: familyModels,
      userChoice: userChoice.current,
      lastModelId: latestSettings.current.lastComposerModelId,
      previous: latestSelected.current,
    });
    const inFamily = next && familyOfModel(next) === family ? next : familyDefault(family).id;
    if (inFamily !== latestSelected.current) setSelectedModelId(inFamily);
  }, [familyModels, family, settingsLoaded, setSelectedModelId]);

  // The selection is remembered as the last model.
  useEffect(() => {
    if (!settingsLoaded || !selectedModelId) return;
    const current = latestSettings.current;
    if (current.lastComposerModelId === selectedModelId && current.lastComposerReasoningEffort === null) return;
    void saveSettings({ ...current, lastComposerModelId: selectedModelId, lastComposerReasoningEffort: null }).catch(() => undefined);
  }, [selectedModelId, settingsLoaded, saveSettings]);

  const switching = useRef(false);
  const switchAgent = useCallback(
    async (target: LocalFamily, modelId: string, previous: string | null) => {
      if (!workspace || switching.current || threads.latest().sessionStartingByWorkspace[workspace.id]) return;
      switching.current = true;
      try {
        await threads.bootstrapWorkspaceSession(workspace.id, async () => {
          await options.updateWorkspaceSettings(workspace.id, { ...workspace.settings, agentProvider: target });
        });
        userChoice.current = modelId;
        setSelectedModelId(modelId);
      } catch (error) {
        debug("error", "agent provider switch error", errorText(error));
        userChoice.current = previous;
        setSelectedModelId(previous);
        threads.showWorkspaceChatError(workspace.id, `Failed to switch coding agent: Make sure you have the ${target} agent installed.`);
      } finally {
        switching.current = false;
      }
    },
    [workspace, threads, options, setSelectedModelId, debug],
  );

  const selectModel = useCallback(
    (id: string) => {
      const previous = latestSelected.current;
      userChoice.current = id;
      setSelectedModelId(id);
      const target = familyOfModel(id);
      if (target === family) return;
      if (forNewTask) setTaskFamily(workspace ? { workspaceId: workspace.id, family: target } : null);
      else void switchAgent(target, id, previous);
    },
    [family, forNewTask, workspace, setSelectedModelId, switchAgent],
  );

  const selectNextModel = useCallback(() => {
    if (familyModels.length === 0) return;
    const index = familyModels.findIndex((model) => model.id === latestSelected.current);
    const next = familyModels[(index + 1) % familyModels.length];
    userChoice.current = next.id;
    setSelectedModelId(next.id);
  }, [familyModels, setSelectedModelId]);

  useEffect(() => {
    const fallback = settings.defaultAccessMode;
    if (fallback === "read-only" || fallback === "current" || fallback === "full-access") setAccessMode((mode) => (mode === "current" ? fallback : mode));
  }, [settings.defaultAccessMode, setAccessMode]);

  const selectedModel = sections.flatMap((section) => section.models).find((model) => model.id === selectedModelId) ?? null;
  return {
    family,
    sections,
    selectedModelId,
    selectedModel,
    selectModel,
    selectNextModel,
    accessMode,
    cycleAccessMode: () => setAccessMode(nextAccessMode),
    setAccessMode: (mode: AccessMode) => setAccessMode(mode),
    planMode: options.planMode,
    planBlocked: options.planBlocked,
    setPlanMode: options.setPlanMode,
  };
}
