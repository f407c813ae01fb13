// Rows of tool calls and reasoning: an icon, a label and a pill, opening on details; the command
// row (a terminal block) for commands outside a group; and the collapsible tool group.
import { memo, useEffect, useRef, useState, type ReactNode } from "react";
import {
  BookOpen,
  Brain,
  ChevronRight,
  FilePen,
  FolderSearch,
  Globe,
  ListTodo,
  Search,
  SquareTerminal,
  TextSearch,
  Users,
  Wrench,
} from "lucide-react";
import type { ReasoningItem, ToolItem } from "../threads";
import { DiffBlock } from "./DiffBlock";
import { CopyButton, MessageMarkdown } from "../../lib/markdown/MessageMarkdown";
import { languageOfPath } from "../../lib/markdown/messageText";
import {
  fileName,
  groupIcons,
  groupSummary,
  iconKind,
  liveLabel,
  reasoningRow,
  shellTokens,
  toolRow,
  type IconKind,
  type RowDetails,
} from "./transcriptLayout";
import type { FileLinkHandlers } from "./rowContext";

const ICONS: Record<IconKind, typeof Wrench> = {
  reasoning: Brain,
  read: BookOpen,
  bash: SquareTerminal,
  grep: TextSearch,
  glob: FolderSearch,
  todo: ListTodo,
  task: Users,
  write: FilePen,
  globe: Globe,
  search: Search,
  tool: Wrench,
};

export function KindIcon({ kind, className = "text-zinc-500" }: { kind: IconKind; className?: string }) {
  const Icon = ICONS[kind];
  return <Icon size={14} aria-hidden className={`shrink-0 ${className}`} />;
}

// Opened output: scrolls both ways within the smaller of 85% of the window and 1200 pixels.
function OutputBox({ children }: { children: ReactNode }) {
  return <div className="max-h-[min(85vh,1200px)] overflow-auto">{children}</div>;
}

const STATUS_STYLE: Record<string, string> = {
  failed: "text-red-400",
  declined: "text-amber-400",
  inProgress: "text-sky-400",
};

function StatusMark({ status }: { status: string }) {
  if (!status || status === "completed") return null;
  const label = status === "inProgress" ? "running" : status;
  return <span className={`shrink-0 text-[11px] ${STATUS_STYLE[status] ?? "text-zinc-500"}`}>{label}</span>;
}

function Details({ details, links }: { details: RowDetails; links: FileLinkHandlers }) {
  switch (details.type) {
    case "none":
      return null;
    case "changes":
      if (!details.changes.length) return <MessageMarkdown value={details.fallback} className="text-xs" {...links} />;
      return (
        <div className="space-y-2">
          {details.changes.map((change, index) => (
            <div key={`${change.path}:${index}`} className="space-y-1">
              <div className="flex items-center gap-2 text-[11px]">
                <span className="rounded bg-zinc-800 px-1 font-mono text-zinc-400 uppercase">{change.kind ?? "update"}</span>
                <button type="button" className="font-mono text-zinc-200 hover:underline" title={change.path} onClick={() => links.onOpenFileLink?.(change.path)}>
                  {fileName(change.path)}
                </button>
              </div>
              {change.diff && <DiffBlock diff={change.diff} language={languageOfPath(change.path)} kind={change.kind} />}
            </div>
          ))}
        </div>
      );
    case "command":
      return (
        <div className="space-y-1">
          {details.cwd && <p className="font-mono text-[11px] text-zinc-500">cwd: {details.cwd}</p>}
          {details.output && <MessageMarkdown value={details.output} codeBlock className="text-xs" />}
        </div>
      );
    case "text":
      return <MessageMarkdown value={details.markdown} className="text-xs text-zinc-300" {...links} />;
    case "json":
      return <MessageMarkdown value={details.text} codeBlock className="text-xs" />;
    case "todos":
      if (!details.todos) return <p className="text-xs whitespace-pre-wrap text-zinc-400">{details.raw}</p>;
      return (
        <ul className="space-y-0.5 text-xs">
          {details.todos.map((todo, index) => (
            <li key={index} className="flex gap-2">
              <span className={`w-20 shrink-0 ${todo.status === "Done" ? "text-emerald-400" : todo.status === "In progress" ? "text-sky-400" : "text-zinc-500"}`}>{todo.status}</span>
              <span className={todo.status === "Done" ? "text-zinc-500 line-through" : "text-zinc-200"}>{todo.text}</span>
            </li>
          ))}
        </ul>
      );
    case "task":
      if (!details.subagent && !details.goal && !details.instructions) return <MessageMarkdown value={details.raw} codeBlock className="text-xs" />;
      return (
        <div className="space-y-2 text-xs">
          {details.subagent && <span className="rounded bg-zinc-800 px-1.5 py-0.5 text-zinc-300">{details.subagent}</span>}
          {details.goal && (
            <div>
              <p className="text-[11px] font-medium text-zinc-500 uppercase">Goal</p>
              <MessageMarkdown value={details.goal} className="text-xs" {...links} />
            </div>
          )}
          {details.instructions && (
            <div>
              <p className="text-[11px] font-medium text-zinc-500 uppercase">Instructions</p>
              <MessageMarkdown value={details.instructions} className="text-xs" {...links} />
            </div>
          )}
        </div>
      );
    case "collab":
      return (
        <div className="space-y-1 text-xs">
          {details.detail && <p className="text-zinc-400">{details.detail}</p>}
          {details.output && <MessageMarkdown value={details.output} className="text-xs" {...links} />}
        </div>
      );
  }
}

const hasDetails = (details: RowDetails) =>
  details.type === "command" ? Boolean(details.cwd || details.output) : details.type !== "none" && !(details.type === "changes" && !details.changes.length && !details.fallback);

// One row: icon, label, pill; a toggle when it has details (closed at first).
function Row({ kind, label, pill, title, status, details, links, path }: {
  kind: IconKind;
  label: string;
  pill: string;
  title?: string;
  status?: string;
  details: RowDetails;
  links: FileLinkHandlers;
  path?: { shown: string; full: string };
}) {
  const [open, setOpen] = useState(false);
  const openable = hasDetails(details);
  const head = (
    <>
      <KindIcon kind={kind} />
      {label && <span className="shrink-0 font-medium text-zinc-300">{label}</span>}
      {path ? (
        <span
          title={path.full}
          className="min-w-0 truncate rounded border border-zinc-800 bg-zinc-900 px-1.5 font-mono text-[11px] text-zinc-300"
          onClick={(event) => {
            event.stopPropagation();
            links.onOpenFileLink?.(path.full);
          }}
          onContextMenu={(event) => links.onOpenFileLinkMenu?.(event, path.full)}
        >
          {path.shown}
        </span>
      ) : (
        pill && (
          <span title={title ?? pill} className="min-w-0 truncate rounded bg-zinc-800/70 px-1.5 font-mono text-[11px] text-zinc-300">
            {pill}
          </span>
        )
      )}
      {status && <StatusMark status={status} />}
    </>
  );
  if (!openable) return <div className="flex min-h-6 items-center gap-2 py-0.5 text-xs">{head}</div>;
  return (
    <div className="text-xs">
      <button type="button" aria-expanded={open} className="group flex min-h-6 w-full items-center gap-2 rounded py-0.5 text-left hover:bg-zinc-900" onClick={() => setOpen(!open)}>
        {head}
        <ChevronRight size={12} aria-hidden className={`ml-auto shrink-0 text-zinc-600 transition-transform ${open ? "rotate-90" : ""}`} />
      </button>
      {open && (
        <div className="mt-1 mb-2 ml-5">
          <OutputBox>
            <Details details={details} links={links} />
          </OutputBox>
        </div>
      )}
    </div>
  );
}

const TOKEN_STYLE = {
  command: "text-emerald-300",
  path: "text-sky-300",
  number: "text-orange-300",
  flag: "text-violet-300",
  operator: "text-pink-300",
  text: "text-zinc-200",
  space: "",
} as const;

export function ShellCommand({ command }: { command: string }) {
  return (
    <code className="font-mono text-xs whitespace-pre-wrap">
      <span className="text-zinc-500 select-none">$ </span>
      {shellTokens(command).map((token, index) => (
        <span key={index} className={TOKEN_STYLE[token.type]}>
          {token.text}
        </span>
      ))}
    </code>
  );
}

// A command outside a group: a terminal block with its title and the command after "$".
function CommandRow({ item, row, links }: { item: ToolItem; row: ReturnType<typeof toolRow>; links: FileLinkHandlers }) {
  const [open, setOpen] = useState(false);
  const command = row.command!;
  const canOpen = command.canOpen;
  return (
    <div className="overflow-hidden rounded-md border border-zinc-800 bg-zinc-950/70" data-command-row>
      <button
        type="button"
        disabled={!canOpen}
        aria-expanded={canOpen ? open : undefined}
        className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-xs enabled:hover:bg-zinc-900"
        onClick={() => setOpen(!open)}
      >
        <SquareTerminal size={14} aria-hidden className="shrink-0 text-zinc-500" />
        <span className="min-w-0 truncate font-medium text-zinc-300">{command.title}</span>
        <StatusMark status={item.status} />
        {canOpen && <ChevronRight size={12} aria-hidden className={`ml-auto shrink-0 text-zinc-600 transition-transform ${open ? "rotate-90" : ""}`} />}
      </button>
      <div className="flex items-start gap-2 border-t border-zinc-800/70 px-3 py-1.5">
        <div className="min-w-0 flex-1">
          <ShellCommand command={command.command} />
        </div>
        <CopyButton text={command.command} label="Copy command" />
      </div>
      {open && (
        <div className="border-t border-zinc-800/70 px-3 py-2">
          <OutputBox>
            <Details details={row.details} links={links} />
          </OutputBox>
        </div>
      )}
    </div>
  );
}

export const ToolItemRow = memo(function ToolItemRow({ item, inGroup, workspacePath, links }: { item: ToolItem; inGroup: boolean; workspacePath: string; links: FileLinkHandlers }) {
  const row = toolRow(item, inGroup, workspacePath);
  if (row.command) return <CommandRow item={item} row={row} links={links} />;
  return (
    <Row
      kind={iconKind(item)}
      label={row.label}
      pill={row.pill}
      title={row.tooltip}
      status={item.status}
      details={row.details}
      links={links}
      path={row.pathChip ? { shown: row.pathChip.shown, full: row.pathChip.full } : undefined}
    />
  );
});

export const ReasoningItemRow = memo(function ReasoningItemRow({ item, links }: { item: ReasoningItem; links: FileLinkHandlers }) {
  const { pill, details } = reasoningRow(item);
  return <Row kind="reasoning" label="Thinking" pill={pill} details={details ? { type: "text", markdown: details } : { type: "none" }} links={links} />;
});

// A collapsible group of tool calls: closed at first, with its summary, one icon per kind of tool and, while
// live and closed, what its newest call is doing; while open and live it keeps its end in sight. Shared by
// the thread's transcript and the cloud run view, which bring their own rows.
export function ToolGroupFrame({
  summary,
  icons,
  live,
  liveText,
  followKey,
  children,
}: {
  summary: string;
  icons: IconKind[];
  live: boolean;
  liveText: string;
  // Changes whenever the rows change, so that an open live group scrolls to its newest row.
  followKey: unknown;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (live && open && body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [live, open, followKey]);
  const shownLive = live && !open && liveText ? ` · ${liveText}` : "";
  return (
    <div className="w-full" data-tool-group>
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="flex w-full items-center gap-2 rounded-md py-1 text-left text-xs text-zinc-400 hover:text-zinc-200">
        <ChevronRight size={13} aria-hidden className={`shrink-0 transition-transform ${open ? "rotate-90" : ""}`} />
        <span className={`min-w-0 truncate ${live ? "text-zinc-300" : ""}`}>
          {summary}
          {shownLive && (
            <span className="text-zinc-500" data-live-label>
              {shownLive}
            </span>
          )}
        </span>
        <span className="flex shrink-0 items-center gap-1" aria-hidden data-group-icons={icons.join(" ")}>
          {icons.map((kind) => (
            <KindIcon key={kind} kind={kind} className="text-zinc-600" />
          ))}
        </span>
        {live && <span className="size-1.5 shrink-0 animate-pulse rounded-full bg-sky-400" aria-hidden />}
      </button>
      {open && (
        <div ref={body} className="mt-1 ml-1.5 max-h-[60vh] space-y-0.5 overflow-y-auto border-l border-zinc-800 pl-3">
          {children}
        </div>
      )}
    </div>
  );
}

// The group of a span's tool calls and reasoning; a live group names what its last tool is doing.
export function ToolGroup({
  items,
  toolCount,
  reasoningCount,
  live,
  workspacePath,
  links,
}: {
  items: (ToolItem | ReasoningItem)[];
  toolCount: number;
  reasoningCount: number;
  live: boolean;
  workspacePath: string;
  links: FileLinkHandlers;
}) {
  const lastTool = [...items].reverse().find((item): item is ToolItem => item.kind === "tool");
  return (
    <ToolGroupFrame
      summary={groupSummary({ toolCount, reasoningCount })}
      icons={groupIcons(items)}
      live={live}
      liveText={live && lastTool ? liveLabel(lastTool, workspacePath) : ""}
      followKey={items.at(-1)}
    >
      {items.map((item) => (
        <div key={item.id} data-item-id={item.id} data-kind={item.kind}>
          {item.kind === "tool" ? <ToolItemRow item={item} inGroup workspacePath={workspacePath} links={links} /> : <ReasoningItemRow item={item} links={links} />}
        </div>
      ))}
    </ToolGroupFrame>
  );
}
