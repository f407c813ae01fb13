// What the composers of the thread and the home page share: the agent and model selection, the
// active workspace's files (suggested after "@") and skills (after "$"), and the shortcuts.
import { useEffect, useState } from "react";
import { skillsList } from "../../bridge/commands";
import type { AppSettings, WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import type { DebugEntry } from "../../services/debugLog";
import type { ComposerProps, Skill } from "./Composer";
import { useModelSelection, type ComposerChoice } from "./useModelSelection";

export type ComposerSetup = Pick<
  ComposerProps,
  "selection" | "files" | "skills" | "modelShortcut" | "accessShortcut" | "review" | "dictation" | "busyWithSupervisor" | "below"
>;

export interface ComposerSetupOptions {
  settings: AppSettings;
  settingsLoaded: boolean;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  activeWorkspace: WorkspaceInfo | null;
  // The home page's repository, whose agent applies while no workspace is active.
  homeRepository: WorkspaceInfo | null;
  connectedIds: ReadonlySet<string>;
  choice: ComposerChoice;
  // Whose plan-mode flag the composer shows: the active thread, else "__home__".
  planKey: string;
  // Handoff is on for the composer's workspace (or the home page's new task): plan mode is off and locked.
  handoffOn: boolean;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  addDebugEntry: (entry: DebugEntry) => void;
  // The active workspace's files (the polled list of the Files panel), suggested after "@".
  files: string[];
}

export function useComposerSetup(options: ComposerSetupOptions): ComposerSetup {
  const { settings, activeWorkspace, connectedIds, choice } = options;
  const workspace = activeWorkspace ?? options.homeRepository;
  const selection = useModelSelection({
    settings,
    settingsLoaded: options.settingsLoaded,
    saveSettings: options.saveSettings,
    workspace,
    forNewTask: activeWorkspace === null,
    connected: workspace ? workspace.connected || connectedIds.has(workspace.id) : false,
    selectedModelId: choice.selectedModelId,
    setSelectedModelId: choice.setSelectedModelId,
    accessMode: choice.accessMode,
    setAccessMode: choice.setAccessMode,
    planMode: choice.planModeByThread[options.planKey] === true && !options.handoffOn,
    planBlocked: options.handoffOn,
    setPlanMode: (on) => choice.setPlanMode(options.planKey, on),
    updateWorkspaceSettings: options.updateWorkspaceSettings,
    addDebugEntry: options.addDebugEntry,
  });
  const activeId = activeWorkspace?.id ?? null;
  const files = activeId ? options.files : NO_FILES;
  const skills = useSkills(activeId, activeId ? connectedIds.has(activeId) : false);
  return { selection, files, skills, modelShortcut: settings.composerModelShortcut, accessShortcut: settings.composerAccessShortcut };
}

const NO_FILES: string[] = [];

// The skills of a connected workspace for the "$" suggestions, loaded once per workspace.
function useSkills(workspaceId: string | null, connected: boolean): Skill[] {
  const [byWorkspace, setByWorkspace] = useState<Record<string, Skill[]>>({});
  useEffect(() => {
    if (!workspaceId || !connected || byWorkspace[workspaceId]) return;
    skillsList(workspaceId).then(
      (answer) => setByWorkspace((current) => ({ ...current, [workspaceId]: skillsOf(answer) })),
      () => undefined,
    );
  }, [workspaceId, connected, byWorkspace]);
  return workspaceId ? (byWorkspace[workspaceId] ?? NO_SKILLS) : NO_SKILLS;
}
const NO_SKILLS: Skill[] = [];

function skillsOf(answer: unknown): Skill[] {
  const result = ((answer ?? {}) as { result?: { skills?: unknown; data?: unknown } }).result ?? {};
  const lists: unknown[] = Array.isArray(result.skills) ? [result.skills] : Array.isArray(result.data) ? result.data.map((entry) => (entry as { skills?: unknown })?.skills) : [];
  return lists
    .flatMap((list) => (Array.isArray(list) ? list : []))
    .filter((skill): skill is Skill => !!skill && typeof (skill as Skill).name === "string");
}
