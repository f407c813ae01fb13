// Messages, errors, reviews, work steps and the status line of the transcript.
import { memo, useEffect, useState, type ReactNode } from "react";
import { HoverCard } from "../../components/HoverCard";
import { AlertCircle, Check, ChevronDown, GitBranch, GitPullRequest, ImageIcon, Loader2, Sparkles, TerminalSquare } from "lucide-react";
import { ProviderIcon } from "../../components/ProviderIcon";
import { CLAUDE_KEY_MISSING, type MessageItem, type ThreadItem } from "../threads";
import { CopyButton, MessageMarkdown, useFirstReach, warmMarkdown, type MessageMarkdownProps } from "../../lib/markdown/MessageMarkdown";
import { carriesReviewComments, cleanCommentHtml } from "../../lib/reviewComments";
import { checkText, clock, foldsUserMessage, hasImageTokens, stepKind, stepView, tokenCount } from "./transcriptLayout";
import type { FileLinkHandlers, PullRequestRenderer } from "./rowContext";

type SetupItem = Extract<ThreadItem, { kind: "setup" }>;
export type Provider = "codex" | "claude" | "opencode";

function ImageTokens({ text }: { text: string }) {
  const parts = text.split(/(\[IMG:[^\]]*\])/g).filter(Boolean);
  return (
    <p className="text-sm whitespace-pre-wrap text-zinc-100">
      {parts.map((part, index) => {
        const token = /^\[IMG:([^\]]*)\]$/.exec(part);
        return token ? (
          <span key={index} className="mr-1 inline-flex items-center gap-1 rounded border border-zinc-600 bg-zinc-700/60 px-1.5 py-px align-baseline text-xs text-zinc-200">
            <ImageIcon size={12} aria-hidden />
            {token[1]}
          </span>
        ) : (
          <span key={index}>{part}</span>
        );
      })}
    </p>
  );
}

// The Markdown a message item is drawn with; null for texts drawn otherwise.
export function messageMarkdown(item: ThreadItem, links: FileLinkHandlers): MessageMarkdownProps | null {
  if (item.kind === "error") return { value: `**Error:** ${item.text}`, cacheId: item.id, ...links };
  if (item.kind !== "message") return null;
  if (item.role === "assistant") return { value: item.text, pillInlineCode: true, cacheId: item.id, ...links };
  if (item.origin === "supervisor" || hasImageTokens(item.text)) return null;
  const review = carriesReviewComments(item.text);
  return { value: review ? cleanCommentHtml(item.text) : item.text, allowHtml: review, fileLinkAsChip: true, cacheId: item.id, ...links };
}

// Parses the message text of an entry ahead of its row.
export function warmMessage(item: ThreadItem, links: FileLinkHandlers): void {
  const props = messageMarkdown(item, links);
  if (props) warmMarkdown(props);
}

function UserMessage({ item, links }: { item: MessageItem; links: FileLinkHandlers }) {
  const [expanded, setExpanded] = useState(false);
  if (item.origin === "supervisor") {
    return <SupervisorMessage item={item} links={links} />;
  }
  const markdown = messageMarkdown(item, links);
  const folds = foldsUserMessage(item.text);
  const folded = folds && !expanded;
  return (
    <div className="ml-auto max-w-[85%] min-w-0 rounded-xl bg-zinc-800/80 px-3.5 py-2.5" data-role="user">
      <div className={folded ? "relative max-h-[10.5rem] overflow-hidden" : undefined}>
        {markdown ? <MessageMarkdown {...markdown} className="text-zinc-100" /> : <ImageTokens text={item.text} />}
        {folded && <div className="pointer-events-none absolute inset-x-0 bottom-0 h-12 bg-gradient-to-t from-zinc-800 to-transparent" />}
      </div>
      {folds && (
        <button type="button" className="mt-1 text-xs font-medium text-zinc-400 hover:text-zinc-200" onClick={() => setExpanded(!expanded)}>
          {expanded ? "Show less" : "Show more"}
        </button>
      )}
    </div>
  );
}

function SupervisorMessage({ item, links }: { item: MessageItem; links: FileLinkHandlers }) {
  const [open, setOpen] = useState(true);
  return (
    <div className="w-full rounded-lg border border-violet-500/30 bg-violet-500/5 px-3 py-2" data-role="user">
      <button type="button" aria-expanded={open} className="flex w-full items-center gap-2 text-xs font-medium text-violet-200" onClick={() => setOpen(!open)}>
        <Sparkles size={13} aria-hidden />
        Korvanth follow-up
        <ChevronDown size={13} aria-hidden className={`ml-auto transition-transform ${open ? "" : "-rotate-90"}`} />
      </button>
      {open && <MessageMarkdown value={item.text} className="mt-2" {...links} />}
    </div>
  );
}

// While its text streams in, an answer is drawn as plain text: parsing every delta of a long answer would
// cost a parse per frame; the finished text is parsed once.
function AssistantMessage({ item, links, streaming }: { item: MessageItem; links: FileLinkHandlers; streaming: boolean }) {
  // The copy button is invisible until the answer is hovered or the button has focus; its icon is drawn from
  // the first time either happens (a streaming thread mounts and drops answers by the hundred).
  const [reached, reach] = useFirstReach();
  return (
    <div className="group/message relative w-full min-w-0" data-role="assistant" data-streaming={streaming || undefined} onPointerEnter={reach} onFocus={reach}>
      <MessageMarkdown {...messageMarkdown(item, links)!} plain={streaming} />
      <div className="absolute -top-1 right-0 opacity-0 transition-opacity group-hover/message:opacity-100 focus-within:opacity-100">
        <CopyButton text={item.text} label="Copy message" iconShown={reached} />
      </div>
    </div>
  );
}

export const MessageRow = memo(function MessageRow({
  item,
  links,
  streaming = false,
}: {
  item: Exclude<ThreadItem, { kind: "tool" | "reasoning" | "setup" }>;
  links: FileLinkHandlers;
  streaming?: boolean;
}) {
  switch (item.kind) {
    case "message":
      return item.role === "user" ? <UserMessage item={item} links={links} /> : <AssistantMessage item={item} links={links} streaming={streaming} />;
    case "error":
      return (
        <div role="alert" className="w-full rounded-md border border-red-500/30 bg-red-500/10 px-3 py-2 text-red-100">
          <MessageMarkdown {...messageMarkdown(item, links)!} className="text-red-100" />
          {item.text === CLAUDE_KEY_MISSING && links.onOpenAgentSettings && (
            <button type="button" onClick={links.onOpenAgentSettings} className="mt-1.5 rounded border border-red-400/40 px-2 py-0.5 text-xs font-medium text-red-50 hover:bg-red-500/20">
              Open Settings › Local Agents
            </button>
          )}
        </div>
      );
    case "review":
      return (
        <div className="w-full space-y-1 rounded-md border border-zinc-800 px-3 py-2">
          <div className="flex items-center gap-2 text-xs">
            <span className="rounded bg-amber-500/15 px-1.5 py-px font-medium text-amber-300">Review</span>
            <span className="text-zinc-300">{item.state === "started" ? "Review started" : "Review completed"}</span>
          </div>
          {item.text && <MessageMarkdown value={item.text} {...links} />}
        </div>
      );
  }
});

function StepIcon({ step }: { step: SetupItem }) {
  if (step.state === "loading") return <Loader2 size={13} aria-label="In progress" className="shrink-0 animate-spin text-sky-400" />;
  if (step.state === "error") return <AlertCircle size={13} aria-label="Failed" className="shrink-0 text-red-400" />;
  const kind = stepKind(step.id);
  if (kind === "branch") return <GitBranch size={13} aria-hidden className="shrink-0 text-zinc-400" />;
  if (kind === "session") return <TerminalSquare size={13} aria-hidden className="shrink-0 text-zinc-400" />;
  if (kind.startsWith("pr-")) return <GitPullRequest size={13} aria-hidden className="shrink-0 text-zinc-400" />;
  return <Check size={13} aria-hidden className="shrink-0 text-emerald-400" />;
}

// The checks a supervisor will verify: at most five at first, the rest behind "Show {n} more".
function ChecksCard({ checks, detail }: { checks: unknown[]; detail: string }) {
  const [all, setAll] = useState(false);
  const texts = checks.map(checkText).filter(Boolean);
  const shown = all ? texts : texts.slice(0, 5);
  return (
    <HoverCard trigger={<button type="button" className="min-w-0 truncate text-zinc-500 underline decoration-dotted underline-offset-2">{detail}</button>}>
      <ul className="list-disc space-y-0.5 pl-4">
        {shown.map((text, index) => (
          <li key={index}>{text}</li>
        ))}
      </ul>
      {!all && texts.length > 5 && (
        <button type="button" className="mt-1 text-zinc-400 hover:text-zinc-200" onClick={() => setAll(true)}>
          Show {texts.length - 5} more
        </button>
      )}
    </HoverCard>
  );
}

function StepDetail({
  step,
  detail,
  workspaceId,
  provider,
  renderPullRequest,
}: {
  step: SetupItem;
  detail: string;
  workspaceId: string;
  provider: Provider;
  renderPullRequest?: PullRequestRenderer;
}) {
  const kind = stepKind(step.id);
  if (kind === "session") {
    return (
      <span className="flex min-w-0 items-center gap-1 text-zinc-400">
        <ProviderIcon provider={provider} size={12} />
        <span className="truncate">{detail}</span>
      </span>
    );
  }
  if (kind === "supervisor-understand" && step.verificationItems?.length) return <ChecksCard checks={step.verificationItems} detail={detail} />;
  const number = /^#(\d+)$/.exec(detail);
  // The renderer decides what a step without a workspace (a cloud run's) can show.
  if (kind === "pr-create" && number && renderPullRequest) return renderPullRequest(workspaceId, Number(number[1]));
  return <span className="min-w-0 truncate text-zinc-500">{detail}</span>;
}

// Work steps, one under the other; in a run a step without a state counts as done.
export const StepList = memo(function StepList({
  steps,
  prNumber,
  workspaceId = "",
  provider = "codex",
  renderPullRequest,
}: {
  steps: SetupItem[];
  prNumber?: number | null;
  workspaceId?: string;
  provider?: Provider;
  // The card of the pull request an "opened pull request" step names (the pull-request feature's, given by the app).
  renderPullRequest?: PullRequestRenderer;
}) {
  return (
    <ol className="w-full space-y-1" data-steps>
      {steps.map((raw) => {
        const step = { ...raw, state: raw.state || "done" };
        const view = stepView(step, prNumber);
        const label = <span className={step.state === "error" ? "text-red-300" : undefined}>{view.label}</span>;
        return (
          <li key={step.id} data-item-id={step.id} data-kind="setup" data-state={step.state} className="flex items-center gap-2 text-xs text-zinc-300">
            <StepIcon step={step} />
            {stepKind(step.id) === "pr-details" && step.detail ? (
              <HoverCard trigger={<button type="button" className="underline decoration-dotted underline-offset-2">{view.label}</button>}>
                <p className="whitespace-pre-wrap">{step.detail}</p>
              </HoverCard>
            ) : (
              label
            )}
            {view.detail && stepKind(step.id) !== "pr-details" && (
              <>
                <span className="text-zinc-600">·</span>
                <StepDetail step={step} detail={view.detail} workspaceId={workspaceId} provider={provider} renderPullRequest={renderPullRequest} />
              </>
            )}
          </li>
        );
      })}
    </ol>
  );
});

export interface SessionStats {
  inTokens: number;
  outTokens: number;
  cacheReadTokens: number;
  durationSeconds: number;
}

function Elapsed({ since }: { since: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span className="font-mono tabular-nums">{clock(since === null ? 0 : (now - since) / 1000)}</span>;
}

const grouped = (value: number) => value.toLocaleString("en-US");

// The line under the items: starting, working with a timer, or the finished session's figures.
export function StatusLine({
  provider,
  starting,
  working,
  since,
  retryNotice,
  stats,
  hasItems,
  mark,
}: {
  provider: Provider;
  // Stands in for the agent's icon where the agent is not known (a cloud run).
  mark?: ReactNode;
  starting: boolean;
  working: boolean;
  since: number | null;
  retryNotice?: string | null;
  stats: SessionStats | null;
  hasItems: boolean;
}) {
  if (starting) {
    return (
      <div className="flex items-center gap-2 text-xs text-zinc-400" data-status="starting">
        <ProviderIcon provider={provider} size={13} />
        <span>Starting agent session...</span>
      </div>
    );
  }
  if (working) {
    return (
      <div className="flex items-center gap-2 text-xs text-zinc-400" data-status="working">
        {mark ?? <ProviderIcon provider={provider} size={13} />}
        <Elapsed since={since} />
        <span className="animate-pulse">Working</span>
        {retryNotice && (
          <span role="status" className="min-w-0 truncate text-amber-400" title={retryNotice}>
            {retryNotice}
          </span>
        )}
      </div>
    );
  }
  const total = stats ? stats.inTokens + stats.outTokens + stats.cacheReadTokens : 0;
  if (!hasItems || !stats || (total === 0 && stats.durationSeconds === 0)) return null;
  const breakdown = [`Input ${grouped(stats.inTokens)}`, `Output ${grouped(stats.outTokens)}`];
  if (stats.cacheReadTokens) breakdown.push(`Cache read ${grouped(stats.cacheReadTokens)}`);
  return (
    <div className="flex items-center gap-3 text-xs text-zinc-500" data-status="done">
      <span className="font-mono tabular-nums">{clock(stats.durationSeconds)}</span>
      <span title={breakdown.join("\n")}>{tokenCount(total)} tokens</span>
    </div>
  );
}
