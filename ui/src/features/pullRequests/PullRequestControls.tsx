// The branch's pull request on screen: the hover card (title, repository, state and the changed files and
// lines, read on first hover), the "Create pull request" button, the merge split button, and the composer's
// change summary row.
import { GitPullRequest, Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { getGithubPullRequestDiff, getWorkspacePullRequest } from "../../bridge/commands";
import { openUrl } from "../../bridge/shell";
import type { BranchPullRequestInfo, GitStatus } from "../../bridge/types";
import { ChoiceMenu } from "../../components/ChoiceMenu";
import { HoverCard } from "../../components/HoverCard";
import { diffFigures, isOpenPullRequest, pullRequestStatusLabel, repositoryFromUrl, statusFigures, type ChangeFigures } from "./pullRequestModel";
import type { MergeMethod } from "./usePullRequests";

// "#12" with a card of the pull request; `known` is the record at hand, else the stored one is read. Without a
// workspace (a cloud run's pull request) nothing is read and the card shows what is known.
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
  const [figures, setFigures] = useState<ChangeFigures | "failed" | null>(null);
  const load = () => {
    if (!workspaceId) return;
    if (!record || record.prNumber !== number) {
      void getWorkspacePullRequest(workspaceId, false).then(
        (stored) => stored?.prNumber === number && setRecord(stored),
        () => undefined,
      );
    }
    if (figures !== null) return;
    void getGithubPullRequestDiff(workspaceId, number).then(
      (files) => setFigures(diffFigures(files)),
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
        {workspaceId && <p className="mt-1 text-zinc-400">
          {figures === null
            ? "Loading changes…"
            : figures === "failed"
              ? "The changes could not be read."
              : `${figures.files} ${figures.files === 1 ? "file" : "files"}, +${figures.additions} −${figures.deletions}`}
        </p>}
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

// The split button: its main part merges by the chosen method, its menu chooses the method.
function MergeButton({ merging, disabled, compact = false, onMerge }: { merging: boolean; disabled?: boolean; compact?: boolean; onMerge: (method: MergeMethod) => void }) {
  const [method, setMethod] = useState<MergeMethod>("merge");
  const label = MERGE_LABELS.find(([value]) => value === method)![1];
  return (
    <div className="flex items-stretch">
      <button
        type="button"
        disabled={merging || disabled}
        onClick={() => onMerge(method)}
        className={`flex items-center gap-1 rounded-l-md bg-emerald-600 font-medium whitespace-nowrap text-white hover:bg-emerald-500 disabled:opacity-50 ${compact ? "h-6 px-1.5 text-[11px]" : "h-7 px-2"}`}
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
        compact={compact}
        triggerClassName="border-emerald-700 bg-emerald-600 text-white hover:bg-emerald-500"
      />
    </div>
  );
}

function ReviewButton({ url, compact = false }: { url: string; compact?: boolean }) {
  return (
    <button
      type="button"
      aria-label="Review pull request on GitHub"
      onClick={() => void openUrl(url).catch(() => undefined)}
      className={`rounded-md border border-zinc-700 text-zinc-200 hover:bg-zinc-800 ${compact ? "h-6 px-1.5 text-[11px]" : "h-7 px-2"}`}
    >
      Review
    </button>
  );
}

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
        <MergeButton merging={merging} disabled={disabled} onMerge={onMerge} />
      ) : (
        <span className="text-zinc-500">{pullRequestStatusLabel(record.prStatus)}</span>
      )}
      {record.prUrl && <ReviewButton url={record.prUrl} />}
    </div>
  );
}

// The composer's "Change summary" row: the branch's files and lines (those of its pull request's diff once
// that is read, else those of the git status), the merge button while the pull request is open, and
// "Review" when it has an address. Nothing shows while there is neither a change nor a pull request.
export function ChangeSummary({
  workspaceId,
  status,
  record,
  merging,
  disabled,
  onMerge,
}: {
  workspaceId: string;
  status: GitStatus;
  record: BranchPullRequestInfo | null;
  merging: boolean;
  disabled?: boolean;
  onMerge: (method: MergeMethod) => void;
}) {
  const number = record?.prNumber ?? null;
  const [fromDiff, setFromDiff] = useState<{ key: string; figures: ChangeFigures } | null>(null);
  const key = `${workspaceId}#${number}`;
  useEffect(() => {
    if (number == null) return;
    let live = true;
    void getGithubPullRequestDiff(workspaceId, number).then(
      (files) => live && setFromDiff({ key: `${workspaceId}#${number}`, figures: diffFigures(files) }),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [workspaceId, number]);
  const figures = fromDiff?.key === key ? fromDiff.figures : statusFigures(status);
  const open = isOpenPullRequest(record);
  const url = record?.prUrl ?? null;
  if (!open && !url && figures.files === 0 && figures.additions === 0 && figures.deletions === 0) return null;
  return (
    <div role="region" aria-label="Change summary" className="mb-1.5 flex min-h-7 items-center gap-2 rounded-lg bg-zinc-800/50 px-2 py-0.5 text-xs text-zinc-400">
      {figures.files > 0 && <span>{`${figures.files} ${figures.files === 1 ? "file" : "files"}`}</span>}
      {(figures.additions > 0 || figures.deletions > 0) && (
        <span className="font-mono">
          <span className="text-emerald-400">{`+${figures.additions}`}</span> <span className="text-rose-400">{`−${figures.deletions}`}</span>
        </span>
      )}
      <span className="ml-auto flex items-center gap-1.5">
        {open && <MergeButton compact merging={merging} disabled={disabled} onMerge={onMerge} />}
        {url && <ReviewButton compact url={url} />}
      </span>
    </div>
  );
}
