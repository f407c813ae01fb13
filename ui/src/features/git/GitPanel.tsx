// The "Changes" tab: the branch's files in four sections (unstaged, staged, committed, pushed) as one
// virtualised list, with selection, a context menu per row, the commit message and the split commit
// button, the review toggle, the git-root chooser and the errors of the last loads and actions.
import { useVirtualizer } from "@tanstack/react-virtual";
import { Loader2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { popupContextMenu } from "../../bridge/shell";
import type { GitFileStatus, GitLogResponse, WorkspaceInfo } from "../../bridge/types";
import { ChoiceMenu } from "../../components/ChoiceMenu";
import { Tooltip } from "../../components/Tooltip";
import {
  COMMIT_LABELS,
  commitChoices,
  contextMenuItems,
  EMPTY_SELECTION,
  flattenedRows,
  hasLocalChanges,
  menuTargets,
  selectRow,
  splitPath,
  statusGlyph,
  visibleSections,
  type CommitChoice,
  type FileAction,
  type GitStatusView,
  type Section,
  type SectionKey,
  type Selection,
} from "./gitModel";
import { GitRootChooser } from "./GitRootChooser";
import type { useGitActions } from "./useGitActions";

export interface GitPanelProps {
  workspace: WorkspaceInfo;
  status: GitStatusView;
  log: GitLogResponse;
  actions: ReturnType<typeof useGitActions>;
  message: string;
  suggestedMessage: string;
  onMessageChange: (message: string) => void;
  reviewOpen: boolean;
  onToggleReview: () => void;
  onOpenDiff: (path: string) => void;
  onChooseRoot: (root: string | null) => Promise<void>;
  // The branch's pull request: its card and merge button, or the button that creates it.
  pullRequest?: ReactNode;
}

type ListItem = { kind: "header"; section: Section } | { kind: "file"; section: SectionKey; file: GitFileStatus };

const ROW_HEIGHT = 26;
const HEADER_HEIGHT = 28;

const sums = (additions: number, deletions: number) => (additions || deletions ? `+${additions} · \u2212${deletions}` : "");

export function GitPanel(props: GitPanelProps) {
  const { status, log, actions, workspace } = props;
  const sections = useMemo(() => visibleSections(status), [status]);
  const rows = useMemo(() => flattenedRows(status), [status]);
  const items = useMemo<ListItem[]>(
    () => sections.flatMap((section) => [{ kind: "header", section } as ListItem, ...section.files.map((file) => ({ kind: "file", section: section.key, file }) as ListItem)]),
    [sections],
  );
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  // Another set of listed paths clears the selection.
  const listedPaths = rows.map((row) => row.path).join("\n");
  useEffect(() => setSelection(EMPTY_SELECTION), [listedPaths]);

  const totalEntries = sections.reduce((sum, section) => sum + section.files.length, 0);
  const totals = sections.reduce((sum, section) => ({ additions: sum.additions + section.additions, deletions: sum.deletions + section.deletions }), { additions: 0, deletions: 0 });
  const isEmpty = status.error === null && totalEntries === 0 && log.ahead === 0;

  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => (items[index].kind === "header" ? HEADER_HEIGHT : ROW_HEIGHT),
    overscan: 12,
  });

  const onRowClick = (event: MouseEvent, path: string) => {
    event.stopPropagation();
    const kind = event.shiftKey ? "range" : event.metaKey || event.ctrlKey ? "toggle" : "plain";
    setSelection((current) => selectRow(current, rows, path, kind));
    if (kind === "plain") props.onOpenDiff(path);
  };
  const onRowKey = (event: KeyboardEvent, path: string) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    props.onOpenDiff(path);
  };
  const onRowMenu = (event: MouseEvent, path: string) => {
    event.preventDefault();
    event.stopPropagation();
    let current = selection;
    if (!selection.paths.has(path)) {
      current = { paths: new Set([path]), anchor: path };
      setSelection(current);
    }
    const menu = contextMenuItems(status, menuTargets(current, path));
    if (menu.length === 0) return;
    popupContextMenu(
      menu.map((item) => ({ text: item.label, action: () => void actions.runFileAction(item.action as FileAction, item.paths) })),
      { x: event.clientX, y: event.clientY },
    );
  };

  return (
    <div className="flex min-h-0 min-w-0 flex-1 flex-col" data-testid="git-panel">
      <GitPanelHeader
        status={status}
        ahead={log.ahead}
        unpublished={log.upstream === null && Boolean(log.noBase) && log.total > 0}
        noBase={log.upstream === null ? (log.noBase ?? null) : null}
        actions={actions}
        totalEntries={totalEntries}
        totals={totals}
        reviewOpen={props.reviewOpen}
        onToggleReview={props.onToggleReview}
        pullRequest={props.pullRequest}
      />
      {hasLocalChanges(status) && (
        <div className="shrink-0 border-b border-zinc-800 px-3 py-2">
          <textarea
            aria-label="Commit message"
            rows={2}
            value={props.message}
            placeholder={props.suggestedMessage ? "Commit message (empty: generated)" : "Commit message"}
            onChange={(event) => props.onMessageChange(event.target.value)}
            className="block w-full resize-none rounded-md border border-zinc-800 bg-zinc-900 px-2 py-1 text-xs text-zinc-100 outline-none placeholder:text-zinc-500 focus:border-zinc-600"
          />
        </div>
      )}
      {[status.error, actions.commitError, actions.pushError]
        .filter((text): text is string => !!text)
        .map((text, index) => (
          <p key={index} role="alert" className="shrink-0 border-b border-zinc-800 px-3 py-1.5 text-xs break-words text-red-400">
            {text}
          </p>
        ))}
      <GitRootChooser workspace={workspace} statusError={status.error} onChooseRoot={props.onChooseRoot} />
      {isEmpty ? (
        <div className="m-auto flex flex-col items-center gap-1 p-6 text-center">
          <p className="text-sm text-zinc-300">No changes detected</p>
          <p className="text-xs text-zinc-500">Edits to tracked files will appear here.</p>
        </div>
      ) : (
        <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto" onClick={() => setSelection(EMPTY_SELECTION)} role="presentation">
          <ul aria-label="Changed files" className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((virtual) => {
              const item = items[virtual.index];
              const style = { transform: `translateY(${virtual.start}px)`, height: virtual.size };
              if (item.kind === "header")
                return (
                  <li key={`h:${item.section.key}`} style={style} className="absolute inset-x-0 top-0 flex items-center gap-2 px-3 text-[11px] font-medium tracking-wide text-zinc-400 uppercase">
                    <span>{item.section.label}</span>
                    <span className="text-zinc-500">{item.section.files.length}</span>
                    <span className="ml-auto font-normal normal-case">{sums(item.section.additions, item.section.deletions)}</span>
                  </li>
                );
              return (
                <FileRow
                  key={`${item.section}:${item.file.path}`}
                  style={style}
                  section={item.section}
                  file={item.file}
                  selected={selection.paths.has(item.file.path)}
                  onClick={(event) => onRowClick(event, item.file.path)}
                  onKeyDown={(event) => onRowKey(event, item.file.path)}
                  onContextMenu={(event) => onRowMenu(event, item.file.path)}
                />
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}

// The branch with its figures, "Review", the commit button and the pull request's controls. In the panel's
// narrow default width the buttons wrap below the branch and the figures.
function GitPanelHeader({
  status,
  ahead,
  unpublished,
  noBase,
  actions,
  totalEntries,
  totals,
  reviewOpen,
  onToggleReview,
  pullRequest,
}: {
  status: GitStatusView;
  ahead: number;
  // A branch never pushed whose base branch is unknown: it can be pushed, though what it adds is not known.
  unpublished: boolean;
  noBase: string | null;
  actions: ReturnType<typeof useGitActions>;
  totalEntries: number;
  totals: { additions: number; deletions: number };
  reviewOpen: boolean;
  onToggleReview: () => void;
  pullRequest?: ReactNode;
}) {
  return (
    <div className="flex shrink-0 flex-wrap items-center gap-2 border-b border-zinc-800 px-3 py-2 text-xs">
      <div className="flex min-w-[7rem] flex-1 flex-col">
        <span className="truncate font-medium text-zinc-200" title={status.branchName}>
          {status.branchName || " "}
        </span>
        <span className="flex gap-2 whitespace-nowrap text-zinc-500">
          {totalEntries > 0 && <span data-testid="git-file-count">{`${totalEntries} ${totalEntries === 1 ? "file" : "files"}`}</span>}
          {(totals.additions > 0 || totals.deletions > 0) && <span>{sums(totals.additions, totals.deletions)}</span>}
        </span>
      </div>
      <div className="ml-auto flex min-w-0 flex-wrap items-center justify-end gap-2">
        <Tooltip content={reviewOpen ? "Show chat" : totalEntries > 0 ? "Show code review" : "No changes to review"} command="reviewChangesToggle">
          <span>
            <button
              type="button"
              aria-pressed={reviewOpen}
              disabled={totalEntries === 0 && !reviewOpen}
              onClick={onToggleReview}
              className={`h-7 rounded-md border px-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50 ${
                reviewOpen ? "border-sky-600 bg-sky-950/40 text-sky-200" : "border-zinc-700 text-zinc-200 hover:bg-zinc-800"
              }`}
            >
              {reviewOpen ? "Reviewing" : "Review"}
            </button>
          </span>
        </Tooltip>
        <CommitButton status={status} ahead={ahead} unpublished={unpublished} actions={actions} />
      </div>
      {noBase && (
        <p role="note" data-testid="git-no-base" className="w-full text-[11px] text-zinc-400">
          {noBase}
        </p>
      )}
      {pullRequest && <div className="flex w-full justify-end">{pullRequest}</div>}
    </div>
  );
}

// A changed file: its status, name, changed lines and folder.
function FileRow({
  style,
  section,
  file,
  selected,
  onClick,
  onKeyDown,
  onContextMenu,
}: {
  style: CSSProperties;
  section: SectionKey;
  file: GitFileStatus;
  selected: boolean;
  onClick: (event: MouseEvent) => void;
  onKeyDown: (event: KeyboardEvent) => void;
  onContextMenu: (event: MouseEvent) => void;
}) {
  const part = splitPath(file.path);
  return (
    <li
      style={style}
      role="button"
      tabIndex={0}
      aria-label={file.path}
      aria-selected={selected}
      data-section={section}
      data-path={file.path}
      onClick={onClick}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      className={`absolute inset-x-0 top-0 flex cursor-default items-center gap-2 px-3 text-xs outline-none focus-visible:ring-1 focus-visible:ring-zinc-500 ${
        selected ? "bg-sky-900/40" : "hover:bg-zinc-900"
      }`}
    >
      <span className={`w-3 shrink-0 text-center font-mono ${GLYPH_COLOURS[file.status] ?? "text-zinc-400"}`}>{statusGlyph(file.status)}</span>
      <span className="min-w-0 shrink truncate text-zinc-200">
        {part.base}
        {part.extension && <span className="text-zinc-500">.{part.extension}</span>}
      </span>
      {file.linesUnknown ? (
        <span className="shrink-0 font-mono text-[11px] text-zinc-500" title="Lines not counted: one of many untracked files">
          new
        </span>
      ) : (
        <span className="shrink-0 font-mono text-[11px]">
          <span className="text-emerald-400">+{file.additions}</span>
          <span className="text-zinc-600">/</span>
          <span className="text-red-400">{`\u2212${file.deletions}`}</span>
        </span>
      )}
      <span className="min-w-0 flex-1 truncate text-right text-[11px] text-zinc-500" title={part.directory}>
        {part.directory}
      </span>
    </li>
  );
}

const GLYPH_COLOURS: Record<string, string> = { A: "text-emerald-400", M: "text-amber-300", D: "text-red-400", R: "text-sky-300", T: "text-violet-300" };

function CommitButton({ status, ahead, unpublished, actions }: { status: GitStatusView; ahead: number; unpublished: boolean; actions: ReturnType<typeof useGitActions> }) {
  const choices = commitChoices(status);
  const [chosen, setChosen] = useState<CommitChoice>("commitAndPush");
  const choice = choices.includes(chosen) ? chosen : "commitAndPush";
  const busy = actions.isCommitting || actions.isPushing;
  const enabled = hasLocalChanges(status) || ahead > 0 || unpublished;
  const run = () => {
    if (choice === "commit") void actions.commit();
    else if (choice === "discard") void actions.discardAll();
    else void actions.commitAndPush();
  };
  const label = choice === "commitAndPush" && !hasLocalChanges(status) ? "Push" : COMMIT_LABELS[choice];
  return (
    <div className="flex shrink-0 items-stretch">
      <button
        type="button"
        disabled={!enabled || busy}
        onClick={run}
        className={`flex h-7 items-center gap-1 rounded-l-md px-2.5 text-xs font-medium outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50 ${
          choice === "discard" ? "bg-red-600 text-white hover:bg-red-500" : "bg-zinc-100 text-zinc-900 hover:bg-white"
        } ${choices.length < 2 ? "rounded-r-md" : ""}`}
      >
        {busy && <Loader2 size={12} aria-hidden className="animate-spin" />}
        {label}
      </button>
      {choices.length >= 2 && (
        <ChoiceMenu
          label="Commit action"
          value={choice}
          choices={choices.map((entry) => ({ value: entry, label: COMMIT_LABELS[entry] }))}
          onChoose={setChosen}
          disabled={!enabled || busy}
          triggerClassName="border-zinc-300 bg-zinc-100 text-zinc-900 hover:bg-white"
        />
      )}
    </div>
  );
}
