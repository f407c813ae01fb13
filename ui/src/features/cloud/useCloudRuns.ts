// The cloud tasks and their runs for the views: the list (loaded at once, every 5 s and on the refresh
// signal, only while the Cloud setting is on, through the page's polling loop), the run store fed by live "cloud-run-event" events, and
// the operations (start a run, follow a task, send a follow-up). With the setting off nothing is requested.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import {
  dbTaskCreate,
  dbTaskListCloud,
  dbTaskUpdateStatus,
  getGitRemote,
  loadCloudRunEvents,
  sendCloudRunFollowUp,
  startCloudRun,
  watchCloudRun,
} from "../../bridge/commands";
import { subscribeCloudRunEvents } from "../../bridge/events";
import type { WorkspaceInfo } from "../../bridge/types";
import { usePoll } from "../../lib/polling";
import { CloudRunStore, type CloudRunEvent } from "./cloudRunStore";
import { cloudTaskTitle, githubWebUrl, isFinished, withRunState, type CloudTask } from "./cloudModel";

export const CLOUD_POLL_MS = 5000;

// One store per window; it subscribes to the live events on first use.
let windowStore: CloudRunStore | null = null;
const refreshListeners = new Set<() => void>();
export function raiseCloudRefresh() {
  for (const listener of refreshListeners) listener();
}
export function cloudRunStore(): CloudRunStore {
  if (!windowStore) {
    const store = new CloudRunStore();
    windowStore = store;
    subscribeCloudRunEvents((payload) => {
      const event = payload as CloudRunEvent;
      if (typeof event.taskId !== "string") return;
      if (store.add(event.taskId, event) && (event.type === "run.status" || event.type === "run.pr")) raiseCloudRefresh();
    });
  }
  return windowStore;
}

export interface CloudRuns {
  enabled: boolean; // the setting is on and an account is signed in
  settingOn: boolean;
  tasks: CloudTask[];
  store: CloudRunStore;
  version: number;
  refresh: () => void;
  start: (workspace: WorkspaceInfo, prompt: string, agent?: string | null) => Promise<{ taskId: string; repoUrl: string }>;
  follow: (task: CloudTask) => void;
  sendFollowUp: (task: CloudTask, text: string) => Promise<void>;
}

export function useCloudRuns(settingOn: boolean, hasAccount: boolean, onError: (label: string, error: unknown) => void): CloudRuns {
  const enabled = settingOn && hasAccount;
  const store = useMemo(() => (enabled ? cloudRunStore() : new CloudRunStore()), [enabled]);
  const version = useSyncExternalStore(
    useCallback((listener) => store.subscribe(listener), [store]),
    useCallback(() => store.version, [store]),
  );
  const [rows, setRows] = useState<CloudTask[]>([]);
  const report = useRef(onError);
  report.current = onError;

  // The list, at once, every CLOUD_POLL_MS and on the refresh signal, through the page's polling loop.
  const load = useCallback(async (isLatest: () => boolean) => {
    try {
      const list = await dbTaskListCloud();
      if (isLatest()) setRows(list);
    } catch (error) {
      report.current("Failed to load cloud tasks", error);
    }
  }, []);
  const refresh = usePoll(load, { intervalMs: CLOUD_POLL_MS, active: enabled });

  useEffect(() => {
    if (!enabled) {
      setRows([]);
      return;
    }
    refreshListeners.add(refresh);
    return () => {
      refreshListeners.delete(refresh);
    };
  }, [enabled, refresh]);

  const tasks = useMemo(() => rows.map((task) => withRunState(task, store.get(task.id))), [rows, store, version]); // eslint-disable-line react-hooks/exhaustive-deps

  const start = useCallback(
    async (workspace: WorkspaceInfo, prompt: string, agent?: string | null) => {
      if (!enabled) throw new Error("Cloud beta feature is disabled.");
      const repoUrl = githubWebUrl(await getGitRemote(workspace.id));
      if (!repoUrl) throw new Error("Selected repository has no GitHub remote.");
      const created = await dbTaskCreate({ title: cloudTaskTitle(prompt), prompt, environment: "cloud", repoName: workspace.name, handoff: true });
      const taskId = String(created.id);
      raiseCloudRefresh();
      try {
        await startCloudRun({ taskId, taskPrompt: prompt, repo: { repoUrl, depth: "1" }, source: "desktop", agent: agent || "opencode" });
      } catch (error) {
        await dbTaskUpdateStatus(taskId, "failed").catch(() => undefined);
        raiseCloudRefresh();
        throw error;
      }
      await dbTaskUpdateStatus(taskId, "active").catch(() => undefined);
      raiseCloudRefresh();
      return { taskId, repoUrl };
    },
    [enabled],
  );

  const follow = useCallback(
    (task: CloudTask) => {
      if (!enabled) return;
      if (!isFinished(task.status)) watchCloudRun(task.id).catch((error) => report.current("Failed to watch cloud run", error));
      loadCloudRunEvents(task.id).then(
        (history) => store.merge(task.id, history as CloudRunEvent[]),
        (error) => report.current("Failed to load cloud run history", error),
      );
    },
    [enabled, store],
  );

  const sendFollowUp = useCallback(
    async (task: CloudTask, text: string) => {
      const prompt = text.trim();
      if (!enabled || !prompt) return;
      store.add(task.id, { taskId: task.id, type: "user.message", text: prompt, ts: new Date().toISOString() });
      const before = task.status || "complete";
      await dbTaskUpdateStatus(task.id, "active").catch(() => undefined);
      raiseCloudRefresh();
      try {
        await sendCloudRunFollowUp(task.id, prompt);
      } catch (error) {
        if (before !== "active") {
          await dbTaskUpdateStatus(task.id, before).catch(() => undefined);
          raiseCloudRefresh();
        }
        throw error;
      }
    },
    [enabled, store],
  );

  return { enabled, settingOn, tasks, store, version, refresh, start, follow, sendFollowUp };
}
