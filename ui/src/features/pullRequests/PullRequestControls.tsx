// The branch's pull request on screen: the hover card (title, repository, state and the changed files and
// lines, read on first hover), the "Create pull request" button and the merge split button.
import { GitPullRequest, Loader2 } from "lucide-react";
import { useState } from "react";
import { getGithubPullRequestDiff, getWorkspacePullRequest } from "../../bridge/commands";
import { openUrl } from "../../bridge/shell";
import type { BranchPullRequestInfo } from "../../bridge/types";
import { ChoiceMenu } from "../../components/ChoiceMenu";
import { HoverCard } from "../../components/HoverCard";
import { patchStats } from "../diff";
import { isOpenPullRequest, pullRequestStatusLabel, repositoryFromUrl } from "./pullRequestModel";
import type { MergeMethod } from "./usePullRequests";

type Figures = { files: number; additions: number; deletions: number };

// "#12" with a card of the pull request; `known` is the record at hand, else the stored one is read.
export function PullRequestCard({
  workspaceId,
  number,
  workspaceName,
  known,
}: {
  workspaceId: string;
  number: number;
  workspaceName?: string;
  known?: BranchPullRequestInfo | null;
}) {
  const [record, setRecord] = useState<BranchPullRequestInfo | null>(known ?? null);
  const [figures, setFigures] = useState<Figures | "failed" | null>(null);
  const load = () => {
    if (!record || record.prNumber !== number) {
      void getWorkspacePullRequest(workspaceId, false).then(
        (stored) => stored?.prNumber === number && setRecord(stored),
        () => undefined,
      );
    }
    if (figures !== null) return;
    void getGithubPullRequestDiff(workspaceId, number).then(
      (files) => {
        const totals = files.reduce((sum, file) => {
          const stats = patchStats(file.diff);
          return { additions: sum.additions + stats.additions, deletions: sum.deletions + stats.deletions };
        }, { additions: 0, deletions: 0 });
        setFigures({ files: files.length, ...totals });
      },
      () => setFigures("failed"),
    );
  };
  const shown = record?.prNumber === number ? record : null;
  const url = shown?.prUrl ?? null;
  return (
    <HoverCard
      onOpen={load}
      trigger={
        <button type="button" className="font-mono text-sky-300 hover:underline" onClick={() => url && void openUrl(url).catch(() => undefined)}>
          #{number}
        </button>
      }
    >
      <div data-testid="pull-request-card">
        <p className="font-medium text-zinc-100">{shown?.prTitle?.trim() || `Pull request #${number}`}</p>
        <p className="mt-1 flex items-center gap-2 text-zinc-400">
          <GitPullRequest size={12} aria-hidden />
          <span>{repositoryFromUrl(url) ?? workspaceName ?? "this repository"}</span>
          <span aria-label="State" className="rounded bg-zinc-800 px-1.5 text-zinc-200">
            {pullRequestStatusLabel(shown?.prStatus)}
          </span>
        </p>
        <p className="mt-1 text-zinc-400">
          {figures === null
            ? "Loading changes…"
            : figures === "failed"
              ? "The changes could not be read."
              : `${figures.files} ${figures.files === 1 ? "file" : "files"}, +${figures.additions} −${figures.deletions}`}
        </p>
      </div>
    </HoverCard>
  );
}

const MERGE_LABELS: Array<[MergeMethod, string]> = [
  ["merge", "Merge pull request"],
  ["squash", "Squash and merge"],
  ["rebase", "Rebase and merge"],
  ["markMerged", "Mark as merged"],
];

export function PullRequestActions({
  workspaceId,
  workspaceName,
  record,
  merging,
  raising,
  disabled,
  onCreate,
  onMerge,
}: {
  workspaceId: string;
  workspaceName: string;
  record: BranchPullRequestInfo | null;
  merging: boolean;
  raising: boolean;
  disabled?: boolean;
  onCreate: () => void;
  onMerge: (method: MergeMethod) => void;
}) {
  const [method, setMethod] = useState<MergeMethod>("merge");
  const label = MERGE_LABELS.find(([value]) => value === method)![1];
  if (!record || record.prNumber == null) {
    return (
      <button
        type="button"
        onClick={onCreate}
        disabled={raising || disabled}
        className="flex h-7 items-center gap-1 rounded-md border border-zinc-700 px-2 text-xs whitespace-nowrap text-zinc-200 outline-none hover:bg-zinc-800 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50"
      >
        {raising ? <Loader2 size={12} aria-hidden className="animate-spin" /> : <GitPullRequest size={12} aria-hidden />}
        Create pull request
      </button>
    );
  }
  return (
    <div className="flex flex-wrap items-center justify-end gap-2 text-xs">
      <PullRequestCard workspaceId={workspaceId} number={record.prNumber} workspaceName={workspaceName} known={record} />
      {isOpenPullRequest(record) ? (
        <div className="flex items-stretch">
          <button
            type="button"
            disabled={merging || disabled}
            onClick={() => onMerge(method)}
            className="flex h-7 items-center gap-1 rounded-l-md bg-emerald-600 px-2 font-medium whitespace-nowrap text-white hover:bg-emerald-500 disabled:opacity-50"
          >
            {merging && <Loader2 size={12} aria-hidden className="animate-spin" />}
            {label}
          </button>
          <ChoiceMenu
            label="Merge method"
            value={method}
            choices={MERGE_LABELS.map(([value, text]) => ({ value, label: text }))}
            onChoose={setMethod}
            disabled={merging || disabled}
            triggerClassName="border-emerald-700 bg-emerald-600 text-white hover:bg-emerald-500"
          />
        </div>
      ) : (
        <span className="text-zinc-500">{pullRequestStatusLabel(record.prStatus)}</span>
      )}
      {record.prUrl && (
        <button type="button" aria-label="Review pull request on GitHub" onClick={() => void openUrl(record.prUrl!).catch(() => undefined)} className="h-7 rounded-md border border-zinc-700 px-2 text-zinc-200 hover:bg-zinc-800">
          Review
        </button>
      )}
    </div>
  );
}
