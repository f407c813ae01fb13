// The review: every changed file's patch, highlighted by Shiki in a pool of workers and drawn line by
// line only where it is in view (the diff kit's virtualizer), with line comments as annotation rows.
// This module is its own chunk, loaded the first time a review opens.
import { FileDiff, Virtualizer, WorkerPoolContext, type DiffLineAnnotation, type SelectedLineRange } from "@pierre/diffs/react";
import { getOrCreateWorkerPoolSingleton } from "@pierre/diffs/worker";
import { DEFAULT_VIRTUAL_FILE_METRICS } from "@pierre/diffs";
import { ChevronDown, ChevronRight, FileText } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type Dispatch } from "react";
import { type DiffEntry, splitPath } from "../git";
import { MessageMarkdown } from "../../lib/markdown/MessageMarkdown";
import { entrySignature, isChangedLine, planFiles, type ParseCache, type ParsedFile } from "./diffFiles";
import { parsePatches } from "./patchParser";
import { commentRange, rangeLabel, type LineComment, type LineCommentAction, type LineCommentState, type PendingComment } from "./lineComments";

export type DiffStyle = "unified" | "split";

export interface GitDiffViewerProps {
  diffs: DiffEntry[];
  diffDataVersion: number;
  selectedPath: string | null;
  scrollRequestId: number;
  isLoading: boolean;
  error: string | null;
  diffStyle: DiffStyle;
  comments: LineCommentState;
  dispatchComments: Dispatch<LineCommentAction>;
}

// Grammars ready before the first file asks (others load on demand).
const PRELOADED_LANGUAGES = [
  "text", "diff", "shellscript", "json", "html", "css", "scss", "yaml", "toml", "markdown",
  "javascript", "typescript", "jsx", "tsx", "python", "rust", "go", "java", "c", "cpp", "sql",
] as const;

// Lines longer than this are neither tokenised nor word-diffed.
const LONG_LINE = 1000;

const POOL = {
  poolOptions: {
    workerFactory: () => new Worker(new URL("./highlightWorker.ts", import.meta.url), { type: "module" }),
    // Each worker is sent every preloaded grammar as it starts, a cost paid on the page's thread:
    // two workers keep that short and still highlight two files at once.
    poolSize: Math.max(1, Math.min(2, (navigator.hardwareConcurrency || 2) - 1)),
  },
  highlighterOptions: {
    theme: { dark: "pierre-dark", light: "pierre-light" },
    langs: [...PRELOADED_LANGUAGES],
    tokenizeMaxLineLength: LONG_LINE,
    maxLineDiffLength: LONG_LINE,
  },
};

// The font is the system's monospace where SF Mono is missing, not the page's web font Geist Mono: shaping the
// highlighted rows in that variable font added 10-20 ms to the layout of the review's first screen, which then
// took over 50 ms.
// The line height is the one the diff kit's virtualizer assumes for a row (20px): a row of any other height is
// measured and corrected row by row after every draw, which redraws the window again and again on a long file.
// A code line keeps its layout and paint to itself (nothing of it reaches outside its box): a scroll step then
// repaints the lines it brings in, not the column around them: a fifth less paint while scrolling.
const DIFF_CSS = `
  :host { --diffs-font-family: "SFMono-Regular", ui-monospace, Menlo, monospace; --diffs-font-size: 13px; --diffs-line-height: 20px; --diffs-tab-size: 2;
    --diffs-addition-color-override: rgb(46 160 67); --diffs-deletion-color-override: rgb(248 81 73); }
  pre { padding-top: 4px; padding-bottom: 8px; }
  [data-line] { contain: layout paint; }
`;

// How far beyond the view rows are drawn, and in how many rows a file's window moves. The kit draws the rows
// that fill the view at 20px each, rounded up to a step, plus one step: with no extra margin and steps of
// 3 rows that is 48 rows in a review 870px high, about a screen's worth more once lines wrap. Each move
// redraws (and repaints) the rows it brings in and lays the window out again, so the window's size is what a
// scrolling frame costs: 125 rows (400px beyond, steps of 25) made frames of 40–70 ms, 60 rows (steps of 10)
// twice as many frames over 25 ms as steps of 3.
const VIRTUALIZER = { overscrollSize: 0 };
const METRICS = { ...DEFAULT_VIRTUAL_FILE_METRICS, hunkLineCount: 3 };

type Note = { kind: "comment"; comment: LineComment } | { kind: "draft"; draft: PendingComment };

// The workers live as long as the page: closing the review keeps them (and their grammars), so that
// opening it again starts no worker and sends no grammar.
const pool = () => getOrCreateWorkerPoolSingleton({ poolOptions: POOL.poolOptions, highlighterOptions: POOL.highlighterOptions as never });

export default function GitDiffViewer(props: GitDiffViewerProps) {
  const [manager] = useState(pool);
  return (
    <WorkerPoolContext.Provider value={manager}>
      <DiffList {...props} />
    </WorkerPoolContext.Provider>
  );
}

function DiffList({ diffs, selectedPath, scrollRequestId, isLoading, error, diffStyle, comments, dispatchComments }: GitDiffViewerProps) {
  const { files, parsing } = useParsedFiles(diffs);
  const scroller = useRef<HTMLDivElement>(null);

  // A new list of paths collapses every file but the selected one (when there are several). It is applied in
  // the same render, not after it: a long file drawn open for one frame costs as much as showing it.
  const pathList = files.map((file) => file.path).join("\n");
  const [shown, setShown] = useState(() => ({ pathList, collapsed: collapsedFor(files, selectedPath) }));
  let collapsed = shown.collapsed;
  if (shown.pathList !== pathList) {
    collapsed = collapsedFor(files, selectedPath);
    setShown({ pathList, collapsed });
  }
  const setCollapsed = (change: (current: ReadonlySet<string>) => ReadonlySet<string>) =>
    setShown((current) => ({ ...current, collapsed: change(current.collapsed) }));

  // A scroll request opens the selected file and brings its block to the top, once that file is shown (the
  // review that has just opened shows it when its patch is parsed).
  const scrolledFor = useRef(0);
  useLayoutEffect(() => {
    if (!scrollRequestId || scrolledFor.current === scrollRequestId || !selectedPath || !files.some((file) => file.path === selectedPath)) return;
    scrolledFor.current = scrollRequestId;
    setCollapsed((current) => {
      if (!current.has(selectedPath)) return current;
      const next = new Set(current);
      next.delete(selectedPath);
      return next;
    });
    requestAnimationFrame(() => {
      const root = scroller.current?.firstElementChild as HTMLElement | null;
      const block = root?.querySelector<HTMLElement>(`[data-diff-path="${CSS.escape(selectedPath)}"]`);
      if (root && block) root.scrollTop += block.getBoundingClientRect().top - root.getBoundingClientRect().top;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollRequestId, files]);

  if (error) return <p className="m-4 text-sm break-words text-red-400">{error}</p>;
  if (files.length === 0) return <p className="m-auto p-6 text-sm text-zinc-500">{isLoading || parsing ? "Loading changes…" : "No changes detected."}</p>;
  const toggle = (path: string) =>
    setCollapsed((current) => {
      const next = new Set(current);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  return (
    <div ref={scroller} className="h-full min-h-0">
      <Virtualizer config={VIRTUALIZER} className="h-full overflow-auto" contentClassName="flex flex-col gap-2 p-2">
      {files.map((file) => (
        <FileBlock
          key={file.path}
          file={file}
          collapsed={collapsed.has(file.path)}
          onToggle={toggle}
          diffStyle={diffStyle}
          notes={notesFor(comments, file.path)}
          draft={comments.draft?.path === file.path ? comments.draft : null}
          excluded={comments.excludedIds}
          dispatchComments={dispatchComments}
        />
      ))}
      </Virtualizer>
    </div>
  );
}

// The parsed files of `diffs`. The patches are parsed in a worker: while a new load's patches are parsed, the
// files parsed before stay on screen (and with them the scroll place), and the new ones come in one step.
// Parses are kept by path and content, so a load that brings a file's patch unchanged does not parse it again.
function useParsedFiles(diffs: DiffEntry[]): { files: ParsedFile[]; parsing: boolean } {
  const [cache] = useState<ParseCache>(() => new Map());
  const [parsedCount, setParsedCount] = useState(0);
  const plan = useMemo(() => planFiles(diffs, cache), [diffs, cache, parsedCount]); // eslint-disable-line react-hooks/exhaustive-deps
  const [complete, setComplete] = useState<ParsedFile[]>([]);
  const parsing = plan.missing.length > 0;
  if (!parsing && complete !== plan.files) setComplete(plan.files);

  useEffect(() => {
    if (plan.missing.length === 0) return undefined;
    let wanted = true;
    void parsePatches(plan.missing).then((parsed) => {
      plan.missing.forEach((entry, index) => cache.set(entry.path, { signature: entrySignature(entry), file: parsed[index] }));
      if (wanted) setParsedCount((count) => count + 1);
    });
    return () => {
      wanted = false;
    };
  }, [plan, cache]);

  return { files: parsing ? complete : plan.files, parsing };
}

// Every file but the selected one, when there are several.
function collapsedFor(files: ParsedFile[], selectedPath: string | null): ReadonlySet<string> {
  if (!selectedPath || files.length < 2) return new Set();
  return new Set(files.map((file) => file.path).filter((path) => path !== selectedPath));
}

function notesFor(state: LineCommentState, path: string): string {
  // A key that changes when this file's comments or draft change, so that other files stay memoised.
  return JSON.stringify([state.comments.filter((comment) => comment.path === path), state.draft?.path === path ? state.draft : null]);
}

const FileBlock = memo(function FileBlock({
  file,
  collapsed,
  onToggle,
  diffStyle,
  notes,
  draft,
  excluded,
  dispatchComments,
}: {
  file: ParsedFile;
  collapsed: boolean;
  onToggle: (path: string) => void;
  diffStyle: DiffStyle;
  notes: string;
  draft: PendingComment | null;
  excluded: string[];
  dispatchComments: Dispatch<LineCommentAction>;
}) {
  const [fileComments] = useMemo(() => JSON.parse(notes) as [LineComment[], PendingComment | null], [notes]);
  const annotations = useMemo<DiffLineAnnotation<Note>[]>(() => {
    const list: DiffLineAnnotation<Note>[] = fileComments.map((comment) => ({ side: comment.side, lineNumber: comment.lineNumber, metadata: { kind: "comment", comment } }));
    if (draft) list.push({ side: draft.side, lineNumber: draft.lineNumber, metadata: { kind: "draft", draft } });
    return list;
  }, [fileComments, draft]);
  const selected = useMemo<SelectedLineRange | undefined>(
    () => (draft ? { start: draft.startLine ?? draft.lineNumber, end: draft.lineNumber, side: draft.side, endSide: draft.side } : undefined),
    [draft],
  );
  const options = useMemo(
    () => ({
      diffStyle,
      hunkSeparators: "line-info" as const,
      overflow: "wrap" as const,
      lineHoverHighlight: "both" as const,
      enableGutterUtility: true,
      enableLineSelection: true,
      themeType: "dark" as const,
      theme: { dark: "pierre-dark", light: "pierre-light" },
      disableFileHeader: true,
      tokenizeMaxLineLength: LONG_LINE,
      maxLineDiffLength: LONG_LINE,
      unsafeCSS: DIFF_CSS,
      onGutterUtilityClick: (range: SelectedLineRange) => {
        const picked = commentRange(range, (side, line) => isChangedLine(file.metadata, side, line));
        if (picked) dispatchComments({ type: "startDraft", path: file.path, range: picked, now: Date.now() });
      },
    }),
    [diffStyle, file, dispatchComments],
  );
  const name = splitPath(file.path);
  return (
    <section data-diff-path={file.path} aria-label={file.path} className="overflow-hidden rounded-md border border-zinc-800 bg-zinc-950">
      <button
        type="button"
        aria-label={`${collapsed ? "Expand" : "Collapse"} ${file.path}`}
        aria-expanded={!collapsed}
        onClick={() => onToggle(file.path)}
        className="sticky top-0 z-10 flex w-full items-center gap-1.5 border-b border-zinc-800 bg-zinc-900 px-2 py-1.5 text-left text-xs"
      >
        {collapsed ? <ChevronRight size={13} aria-hidden /> : <ChevronDown size={13} aria-hidden />}
        <FileText size={13} aria-hidden className="shrink-0 text-zinc-500" />
        <span className="shrink-0 text-zinc-100">
          {name.base}
          {name.extension && <span className="text-zinc-500">.{name.extension}</span>}
        </span>
        {name.directory && (
          <span title={name.directory} className="min-w-0 truncate text-zinc-500">
            {name.directory}/
          </span>
        )}
        <span className="ml-auto flex shrink-0 gap-1.5 font-mono">
          {file.additions > 0 && <span className="text-emerald-400">+{file.additions}</span>}
          {file.deletions > 0 && <span className="text-red-400">{`\u2212${file.deletions}`}</span>}
        </span>
      </button>
      {!collapsed && (
        <FileDiff<Note>
          fileDiff={file.metadata}
          options={options}
          metrics={METRICS}
          lineAnnotations={annotations}
          selectedLines={selected}
          renderAnnotation={(annotation) =>
            annotation.metadata.kind === "draft" ? (
              <DraftBox draft={annotation.metadata.draft} dispatch={dispatchComments} />
            ) : (
              <SavedComment comment={annotation.metadata.comment} inChat={!excluded.includes(annotation.metadata.comment.id)} dispatch={dispatchComments} />
            )
          }
        />
      )}
    </section>
  );
});

function DraftBox({ draft, dispatch }: { draft: PendingComment; dispatch: Dispatch<LineCommentAction> }) {
  const [text, setText] = useState("");
  // The box takes the focus once the diff has placed it: it is mounted before its row shows it, so
  // focusing at mount does not hold.
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    let frame = 0;
    let tries = 0;
    const focus = () => {
      const field = box.current;
      if (!field) return;
      field.focus({ preventScroll: true });
      if (document.activeElement !== field && ++tries < 10) frame = requestAnimationFrame(focus);
    };
    frame = requestAnimationFrame(focus);
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <form
      data-testid="comment-draft"
      className="m-2 flex flex-col gap-2 rounded-md border border-zinc-700 bg-zinc-900 p-2 font-sans text-xs"
      onSubmit={(event) => {
        event.preventDefault();
        if (text.trim()) dispatch({ type: "submitDraft", draftId: draft.draftId, body: text, now: Date.now() });
      }}
    >
      <span className="text-zinc-400">{rangeLabel(draft)}</span>
      <textarea
        ref={box}
        aria-label="Comment"
        rows={3}
        placeholder="Add a comment…"
        value={text}
        onChange={(event) => setText(event.target.value)}
        className="resize-y rounded border border-zinc-700 bg-zinc-950 px-2 py-1 text-zinc-100 outline-none focus:border-zinc-500"
      />
      <div className="flex justify-end gap-2">
        <button type="button" onClick={() => dispatch({ type: "cancelDraft" })} className="rounded px-2 py-1 text-zinc-300 hover:bg-zinc-800">
          Cancel
        </button>
        <button type="submit" disabled={!text.trim()} className="rounded bg-zinc-100 px-2 py-1 font-medium text-zinc-900 disabled:opacity-50">
          Comment
        </button>
      </div>
    </form>
  );
}

function SavedComment({ comment, inChat, dispatch }: { comment: LineComment; inChat: boolean; dispatch: Dispatch<LineCommentAction> }) {
  const [editing, setEditing] = useState<string | null>(null);
  return (
    <div data-testid="line-comment" data-in-chat={inChat} className={`m-2 flex flex-col gap-1.5 rounded-md border p-2 font-sans text-xs ${inChat ? "border-sky-800 bg-sky-950/30" : "border-zinc-800 bg-zinc-900 opacity-70"}`}>
      <div className="flex items-center gap-2 text-zinc-400">
        <span>{rangeLabel(comment)}</span>
        {!inChat && <span className="rounded bg-zinc-800 px-1 text-[10px]">Not in chat</span>}
        <span className="flex-1" />
        {editing === null && (
          <button type="button" onClick={() => setEditing(comment.body)} className="rounded px-1.5 py-0.5 hover:bg-zinc-800">
            Edit
          </button>
        )}
        <button type="button" onClick={() => dispatch({ type: "setInComposer", id: comment.id, inComposer: !inChat })} className="rounded px-1.5 py-0.5 hover:bg-zinc-800">
          {inChat ? "Remove from chat" : "Add to chat"}
        </button>
      </div>
      {editing === null ? (
        <MessageMarkdown value={comment.body} className="text-zinc-200" />
      ) : (
        <div className="flex flex-col gap-1.5">
          <textarea
            aria-label="Edit comment"
            rows={3}
            value={editing}
            onChange={(event) => setEditing(event.target.value)}
            className="resize-y rounded border border-zinc-700 bg-zinc-950 px-2 py-1 text-zinc-100 outline-none"
          />
          <div className="flex justify-end gap-2">
            <button type="button" onClick={() => setEditing(null)} className="rounded px-2 py-1 text-zinc-300 hover:bg-zinc-800">
              Cancel
            </button>
            <button
              type="button"
              onClick={() => {
                if (!editing.trim()) return;
                dispatch({ type: "update", id: comment.id, body: editing });
                setEditing(null);
              }}
              className="rounded bg-zinc-100 px-2 py-1 font-medium text-zinc-900"
            >
              Save
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
