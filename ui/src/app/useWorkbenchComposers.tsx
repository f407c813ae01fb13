// The composers' setup for the workbench: the agent and model selection, the workspace's files and skills,
// the shortcuts and hold-to-talk for both; the thread's composer also carries the review's line comments;
// the home composer's send starts a piece of work in the home repository, which follows the list (the first
// repository when the chosen one is not listed, none when the list is empty).
// The thread's composer also shows the branch's change summary with its pull request's merge and review.
import { useCallback, useEffect, useMemo, useState, type Dispatch } from "react";
import { errorText } from "../bridge/errors";
import { useAppDialog } from "../components/AppDialog";
import { canAskAccountTexts } from "../features/account";
import type { CloudRuns } from "../features/cloud";
import { toast } from "../services/toaster";
import type { AppSettings } from "../bridge/types";
import { useComposerSetup, type ComposerChoice, type ReviewSlot } from "../features/composer";
import { useDictation } from "../features/dictation";
import { CommentChips, isReviewCommentMessage, messageWithComments } from "../features/diff";
import { RunEnvironmentSwitch, useHomeSend, type CloudAgent, type RunEnvironment } from "../features/home";
import { ChangeSummary } from "../features/pullRequests";
import { HandoffToggle } from "../features/tasks";
import type { WorkspaceList } from "../features/sidebar";
import { useThreadActions } from "../features/threads";
import { mainWorkspaces } from "../lib/workspaceList";
import type { DebugEntry } from "../services/debugLog";
import type { WorkbenchNavigation } from "./useWorkbenchNavigation";
import type { WorkspacePanels } from "./useWorkspacePanels";
import type { WorkbenchFrame, WorkbenchFrameAction } from "./workbenchFrame";

export interface WorkbenchComposerInputs {
  settings: AppSettings;
  settingsLoaded: boolean;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  choice: ComposerChoice;
  frame: WorkbenchFrame;
  dispatch: Dispatch<WorkbenchFrameAction>;
  workspaces: WorkspaceList;
  activeThreadId: string | null;
  panels: Pick<WorkspacePanels, "comments" | "workspaceFiles" | "supervisor" | "git" | "mergeControls">;
  navigation: WorkbenchNavigation;
  addDebugEntry: (entry: DebugEntry) => void;
  cloud: CloudRuns;
  // The account service's address; none in local mode.
  accountService: string | null | undefined;
}

export function useWorkbenchComposers(inputs: WorkbenchComposerInputs) {
  const { settings, choice, frame, dispatch, workspaces, navigation, addDebugEntry } = inputs;
  const { activeWorkspace } = workspaces;
  const { homeRepositoryId } = frame;
  const threads = useThreadActions();
  const dictation = useDictation(settings);
  const { supervisor } = inputs.panels;
  const planKey = (activeWorkspace ? inputs.activeThreadId : null) ?? "__home__";
  const handoffOn = activeWorkspace ? (supervisor.handoffByWorkspace[activeWorkspace.id] ?? false) : supervisor.homeHandoff;
  const composerSetup = useComposerSetup({
    settings,
    settingsLoaded: inputs.settingsLoaded,
    saveSettings: inputs.saveSettings,
    activeWorkspace,
    homeRepository: workspaces.workspaces.find((workspace) => workspace.id === homeRepositoryId) ?? null,
    connectedIds: frame.connectedWorkspaceIds,
    choice,
    planKey,
    handoffOn,
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
    addDebugEntry,
    files: inputs.panels.workspaceFiles.files,
  });
  // Where the home page's next task runs; back to "local" whenever cloud runs are off.
  const [environmentChoice, setEnvironment] = useState<RunEnvironment>("local");
  const [cloudAgent, setCloudAgent] = useState<CloudAgent>("opencode");
  const cloudOn = inputs.cloud.enabled;
  const environment: RunEnvironment = cloudOn ? environmentChoice : "local";
  useEffect(() => {
    if (!cloudOn) setEnvironment("local");
  }, [cloudOn]);

  // Under the card: on the home page the run environment (while cloud runs are on); the Handoff toggle where the
  // agent-loop service can be asked, on the home page for the next local task and in a worktree for its task.
  // Switching Handoff on turns plan mode off for the composer's key.
  const { setPlanMode } = choice;
  const { setHandoff, available } = supervisor;
  const handoffWorkspaceId = activeWorkspace?.kind === "worktree" ? activeWorkspace.id : null;
  const showHandoff = available && (activeWorkspace ? handoffWorkspaceId !== null : environment === "local");
  const showEnvironment = !activeWorkspace && cloudOn;
  const below = useMemo(() => {
    if (!showHandoff && !showEnvironment) return undefined;
    return (disabled: boolean) => (
      <>
        {showEnvironment && <RunEnvironmentSwitch value={environment} onChange={setEnvironment} agent={cloudAgent} onAgent={setCloudAgent} disabled={disabled} />}
        {showHandoff && (
          <HandoffToggle
            on={handoffOn}
            disabled={disabled}
            onChange={(on) => {
              if (on) setPlanMode(planKey, false);
              void setHandoff(handoffWorkspaceId, on);
            }}
          />
        )}
      </>
    );
  }, [showHandoff, showEnvironment, environment, cloudAgent, handoffOn, setPlanMode, planKey, setHandoff, handoffWorkspaceId]);
  const busyWithSupervisor = activeWorkspace !== null && supervisor.inFlight.has(activeWorkspace.id);
  const composer = useMemo(() => ({ ...composerSetup, dictation, below, busyWithSupervisor }), [composerSetup, dictation, below, busyWithSupervisor]);

  const repositories = mainWorkspaces(workspaces.workspaces);
  const homeRepository = repositories.find((repository) => repository.id === homeRepositoryId) ?? null;
  const firstRepositoryId = repositories[0]?.id ?? null;
  const setHomeRepositoryId = useCallback((id: string | null) => dispatch({ type: "selectHomeRepository", id }), [dispatch]);
  useEffect(() => {
    if (!homeRepository && homeRepositoryId !== firstRepositoryId && workspaces.hasLoaded) setHomeRepositoryId(firstRepositoryId);
  }, [homeRepository, homeRepositoryId, firstRepositoryId, workspaces.hasLoaded, setHomeRepositoryId]);
  const localSend = useHomeSend({
    repository: homeRepository,
    workspaces: workspaces.workspaces,
    threads,
    accountTexts: canAskAccountTexts(inputs.accountService),
    family: composer.selection?.family ?? "codex",
    model: choice.selectedModelId,
    planMode: choice.planModeByThread["__home__"] === true && !supervisor.homeHandoff,
    handoff: supervisor.homeHandoff,
    taskLinked: supervisor.taskLinked,
    resetHomeHandoff: supervisor.resetHomeHandoff,
    addRepository: navigation.addRepository,
    selectWorkspace: navigation.selectWorkspace,
    showAgentTab: () => navigation.isPhone && dispatch({ type: "selectCompactTab", tab: "codex", hasWorkspace: true }),
    focusComposer: navigation.focusComposerSoon,
    addWorktree: workspaces.addWorktreeAgent,
    updateWorkspaceSettings: workspaces.updateWorkspaceSettings,
    setPlanMode: choice.setPlanMode,
    addDebugEntry,
  });

  // With "Cloud" chosen the message starts a cloud run of the chosen agent instead, and the new task opens.
  const dialog = useAppDialog();
  const { cloud } = inputs;
  const homeSend = useCallback(
    async (text: string, images: string[]): Promise<boolean> => {
      if (environment !== "cloud") return localSend(text, images);
      const prompt = text.trim();
      if (!prompt) return false;
      if (!homeRepository) {
        await navigation.addRepository();
        return false;
      }
      try {
        const { taskId } = await cloud.start(homeRepository, prompt, cloudAgent);
        toast("Cloud run started");
        navigation.sidebarCallbacks.onSelectHome("cloud");
        dispatch({ type: "selectCloudTask", taskId });
        return true;
      } catch (error) {
        void dialog.alert({ title: "Failed to start cloud run", message: errorText(error) });
        return false;
      }
    },
    [environment, localSend, homeRepository, navigation, cloud, cloudAgent, dispatch, dialog],
  );

  // The thread's composer carries the line comments of the review.
  const { inComposer, dispatch: dispatchComments } = inputs.panels.comments;
  const review = useMemo<ReviewSlot>(
    () => ({
      count: inComposer.length,
      chips: <CommentChips comments={inComposer} dispatch={dispatchComments} />,
      wrap: (text) => messageWithComments(inComposer, text),
      onSent: (typed) => {
        if (inComposer.length > 0 || isReviewCommentMessage(typed)) dispatchComments({ type: "clear" });
      },
    }),
    [inComposer, dispatchComments],
  );
  const { git, mergeControls } = inputs.panels;
  const summary = mergeControls && <ChangeSummary {...mergeControls} status={git.status} />;
  const threadComposer = { ...composer, review, summary };
  return { composer, threadComposer, homeRepository, setHomeRepositoryId, homeSend };
}
