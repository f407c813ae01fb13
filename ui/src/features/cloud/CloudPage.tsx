// The Cloud page: start a cloud run on a repository's GitHub copy, the cloud tasks, and the selected run as a
// read-only transcript that follows its events live and takes follow-up prompts. With the Cloud setting off
// it says so in one line and asks the backend nothing.
import { Cloud, ExternalLink, Loader2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { dbTaskGetPrompt } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { openUrl } from "../../bridge/shell";
import type { WorkspaceInfo } from "../../bridge/types";
import { Button } from "../../components/Button";
import { useAppDialog } from "../../components/AppDialog";
import { toast } from "../../services/toaster";
import { mainWorkspaces } from "../../lib/workspaceList";
import { KindIcon, MessageRow, StatusLine, StepList, ToolGroupFrame, type PullRequestRenderer } from "../transcript";
import { cloudRowTexts, isProcessing, isRunWorking, lastTurnGroup, runBlocks, runError, runStartedAt, type CloudTask } from "./cloudModel";
import type { CloudRuns } from "./useCloudRuns";

export const CLOUD_OFF_TEXT = "Cloud runs are off. Turn on Cloud in Settings › Beta to run tasks in the cloud.";
export const NO_ACCOUNT_TEXT = "Cloud runs need an account service, and none is signed in on this computer.";

export function CloudPage({
  cloud,
  workspaces,
  selectedTaskId,
  onSelectTask,
  renderPullRequest,
}: {
  cloud: CloudRuns;
  workspaces: WorkspaceInfo[];
  selectedTaskId: string | null;
  onSelectTask: (taskId: string | null) => void;
  // The card of a pull request the run opened.
  renderPullRequest?: PullRequestRenderer;
}) {
  if (!cloud.enabled) {
    return (
      <section aria-label="Cloud" className="mx-auto w-full max-w-2xl p-8">
        <p className="text-sm text-zinc-400">{cloud.settingOn ? NO_ACCOUNT_TEXT : CLOUD_OFF_TEXT}</p>
      </section>
    );
  }
  const selected = selectedTaskId ? (cloud.tasks.find((task) => task.id === selectedTaskId) ?? placeholderTask(selectedTaskId)) : null;
  return selected ? (
    <CloudRunView key={selected.id} cloud={cloud} task={selected} workspaces={workspaces} renderPullRequest={renderPullRequest} />
  ) : (
    <CloudHome cloud={cloud} workspaces={workspaces} onSelectTask={onSelectTask} />
  );
}

const placeholderTask = (id: string): CloudTask => ({ id, title: "Cloud run", status: "active", repoName: null, prUrl: null, createdAt: "" });

function CloudHome({ cloud, workspaces, onSelectTask }: { cloud: CloudRuns; workspaces: WorkspaceInfo[]; onSelectTask: (taskId: string) => void }) {
  const repositories = mainWorkspaces(workspaces);
  const [repositoryId, setRepositoryId] = useState<string>(repositories[0]?.id ?? "");
  const [prompt, setPrompt] = useState("");
  const [starting, setStarting] = useState(false);
  const dialog = useAppDialog();
  const repository = repositories.find((entry) => entry.id === repositoryId) ?? repositories[0];

  const start = async () => {
    if (!repository || !prompt.trim() || starting) return;
    setStarting(true);
    try {
      const { taskId } = await cloud.start(repository, prompt);
      setPrompt("");
      toast("Cloud run started");
      onSelectTask(taskId);
    } catch (error) {
      void dialog.alert({ title: "Failed to start cloud run", message: errorText(error) });
    } finally {
      setStarting(false);
    }
  };

  return (
    <section aria-label="Cloud" className="mx-auto flex w-full max-w-2xl flex-col gap-4 overflow-y-auto p-8">
      <h2 className="text-lg font-semibold">Cloud runs</h2>
      <div className="space-y-2 rounded-lg border border-zinc-800 p-3">
        <select
          aria-label="Cloud repository"
          value={repository?.id ?? ""}
          onChange={(event) => setRepositoryId(event.target.value)}
          className="h-8 w-full rounded-md border border-zinc-700 bg-zinc-950 px-2 text-sm"
        >
          {repositories.length === 0 && <option value="">Add a repository first</option>}
          {repositories.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.name}
            </option>
          ))}
        </select>
        <textarea
          aria-label="Cloud prompt"
          value={prompt}
          placeholder="Describe the task to run in the cloud"
          onChange={(event) => setPrompt(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              void start();
            }
          }}
          className="h-24 w-full resize-none rounded-md border border-zinc-700 bg-zinc-950 p-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500"
        />
        <div className="flex justify-end">
          <Button variant="primary" disabled={!repository || !prompt.trim() || starting} onClick={() => void start()}>
            {starting ? <Loader2 size={14} className="animate-spin" aria-hidden /> : <Cloud size={14} aria-hidden />} Start cloud run
          </Button>
        </div>
      </div>
      <ul aria-label="Cloud tasks" className="divide-y divide-zinc-800 rounded-lg border border-zinc-800">
        {cloud.tasks.map((task) => {
          const texts = cloudRowTexts(task);
          return (
            <li key={task.id}>
              <button type="button" onClick={() => onSelectTask(task.id)} className="flex w-full items-center gap-3 px-4 py-2.5 text-left hover:bg-zinc-900">
                <span className="min-w-0 flex-1 truncate text-sm">{texts.title}</span>
                <span className="text-xs text-zinc-400">{texts.status}</span>
                <span className="flex items-center gap-1 text-xs text-zinc-500">
                  <Cloud size={12} aria-hidden /> {texts.repo}
                </span>
              </button>
            </li>
          );
        })}
        {cloud.tasks.length === 0 && <li className="px-4 py-3 text-sm text-zinc-500">Cloud tasks you start appear here.</li>}
      </ul>
    </section>
  );
}

// Each task's unsent follow-up, kept while the page lives, so that moving between runs loses no text.
const followUpDrafts = new Map<string, string>();

const NO_LINKS = {};

function CloudRunView({
  cloud,
  task,
  workspaces,
  renderPullRequest,
}: {
  cloud: CloudRuns;
  task: CloudTask;
  workspaces: WorkspaceInfo[];
  renderPullRequest?: PullRequestRenderer;
}) {
  const [prompt, setPrompt] = useState<string | null>(null);
  const [draft, setDraftState] = useState(() => followUpDrafts.get(task.id) ?? "");
  const setDraft = (text: string) => {
    if (text) followUpDrafts.set(task.id, text);
    else followUpDrafts.delete(task.id);
    setDraftState(text);
  };
  const { follow } = cloud;
  useEffect(() => {
    let current = true;
    dbTaskGetPrompt(task.id).then(
      (value) => current && setPrompt(value),
      () => undefined,
    );
    follow(task);
    return () => {
      current = false;
    };
  }, [task.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const events = cloud.store.get(task.id).events;
  // Parsed again only when the run's events change, not on each key typed into the follow-up.
  const firstPrompt = (prompt ?? task.title).trim() || "Untitled work";
  const blocks = useMemo(() => runBlocks(firstPrompt, events), [firstPrompt, events]);
  const error = runError(task, events);
  const working = isRunWorking(task, events);
  const texts = cloudRowTexts(task);
  const liveGroup = working ? lastTurnGroup(blocks) : -1;
  // The pull request's card reads its changes through the local repository the run was started from.
  const repositoryId = mainWorkspaces(workspaces).find((entry) => entry.name === task.repoName)?.id ?? "";
  const pullRequests = new Map(blocks.flatMap((block) => (block.kind === "steps" ? block.steps : [])).flatMap((step) => (step.pullRequest ? [[step.pullRequest.number, step.pullRequest]] : [])));
  const cardOf: PullRequestRenderer | undefined = renderPullRequest
    ? (workspaceId, number) => {
        const known = pullRequests.get(number);
        return renderPullRequest(workspaceId, number, known ? { prNumber: known.number, prUrl: known.url, prStatus: known.status, prTitle: known.title } : null);
      }
    : undefined;

  const scroller = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
  }, [events.length, prompt]);

  // While the run works the composer is busy: the text stays until the run is ready for a follow-up.
  const send = async () => {
    const text = draft;
    if (!text.trim() || working) return;
    setDraft("");
    try {
      await cloud.sendFollowUp(task, text);
    } catch (failure) {
      toast.error(errorText(failure) || "Failed to send follow-up");
    }
  };

  return (
    <section aria-label="Cloud run" className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-3 border-b border-zinc-800 px-4 py-2">
        <h2 className="min-w-0 flex-1 truncate text-sm font-medium">{texts.title}</h2>
        <span aria-label="Run status" className="text-xs text-zinc-400">
          {texts.status}
        </span>
        {task.prUrl && (
          <Button size="sm" onClick={() => void openUrl(task.prUrl!).catch(() => undefined)}>
            <ExternalLink size={13} aria-hidden /> Open PR
          </Button>
        )}
      </div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto">
        <ol aria-label="Run transcript" className="mx-auto w-full max-w-3xl space-y-3 px-5 pt-4 pb-6">
          {blocks.map((block, index) => (
            <li key={index} className="flex w-full" data-kind={block.kind}>
              {block.kind === "user" && <MessageRow item={{ id: `user-${index}`, kind: "message", role: "user", text: block.text }} links={NO_LINKS} />}
              {block.kind === "text" && <MessageRow item={{ id: `text-${index}`, kind: "message", role: "assistant", text: block.text }} links={NO_LINKS} />}
              {block.kind === "steps" && <StepList steps={block.steps} workspaceId={repositoryId} renderPullRequest={cardOf} />}
              {block.kind === "tools" && (
                <ToolGroupFrame
                  summary={block.tools.length === 1 ? "1 tool call" : `${block.tools.length} tool calls`}
                  icons={[...new Set(block.tools.map((tool) => tool.kind))]}
                  live={index === liveGroup}
                  liveText={block.tools.at(-1)?.name ?? ""}
                  followKey={block.tools.length}
                >
                  {block.tools.map((tool, row) => (
                    <div key={row} className="flex min-h-6 items-center gap-2 py-0.5 text-xs" data-tool-row>
                      <KindIcon kind={tool.kind} />
                      <span className="shrink-0 font-medium text-zinc-300">{tool.name}</span>
                      {tool.detail && (
                        <span title={tool.detail} className="min-w-0 truncate rounded bg-zinc-800/70 px-1.5 font-mono text-[11px] text-zinc-300">
                          {tool.detail}
                        </span>
                      )}
                    </div>
                  ))}
                </ToolGroupFrame>
              )}
            </li>
          ))}
          {error && (
            <li className="flex w-full">
              <MessageRow item={{ id: "run-error", kind: "error", text: `**Error:** ${error}` }} links={NO_LINKS} />
            </li>
          )}
          {working && !error && (
            <li>
              <StatusLine provider="opencode" mark={<Cloud size={13} aria-hidden className="shrink-0 text-sky-400" />} starting={false} working since={runStartedAt(task, events)} stats={null} hasItems />
            </li>
          )}
        </ol>
      </div>
      <div className="border-t border-zinc-800 p-3">
        <textarea
          aria-label="Follow-up"
          aria-busy={working}
          value={draft}
          placeholder={working || isProcessing(task.status) ? "The run is working; a follow-up waits for it" : "Send a follow-up to this run"}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey) {
              event.preventDefault();
              void send();
            }
          }}
          className="h-16 w-full resize-none rounded-md border border-zinc-700 bg-zinc-950 p-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500"
        />
      </div>
    </section>
  );
}
