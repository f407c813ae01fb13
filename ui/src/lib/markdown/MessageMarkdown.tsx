// Agent and user text as Markdown with GitHub's extensions. File paths in plain text become file
// links; link targets are filtered; raw HTML is dropped unless allowed, and where it is allowed it
// passes a strict sanitizer (no scripts, event handlers, frames or styles; links only http, https,
// mailto and file links). A text nested too deeply, or whose parse fails or takes longer than its
// budget, is shown as it came. A text still streaming in is shown as it came until it is finished.
import { memo, useEffect, useMemo, useReducer, useRef, useState, type MouseEvent, type ReactElement, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import type { Element, ElementContent, Root as HastRoot } from "hast";
import { Check, Copy, FileCode2, FileText } from "lucide-react";
import { openUrl } from "../../bridge/shell";
import { NestingTooDeep, PARSE_BUDGET_MS, REHYPE_HTML, REMARK_PLUGINS, SYNC_PARSE_LIMIT, nestingExceeds } from "./markdownPipeline";
import type { ParseRequest, ParseResult } from "./markdownWorker";
import { filePathOfLink, filterLinkTarget, isExternalLink, isWholeTextPath, fileLinkUrl, linkFilePaths } from "./messageText";

export interface MessageMarkdownProps {
  value: string;
  className?: string;
  codeBlock?: boolean;
  allowHtml?: boolean;
  pillInlineCode?: boolean;
  fileLinkAsChip?: boolean;
  // Drawn as plain text without parsing (a text that is still streaming in).
  plain?: boolean;
  // The thread item the text belongs to: its drawn tree is kept under the item (see keepTree).
  cacheId?: string;
  onOpenFileLink?: (path: string) => void;
  onOpenFileLinkMenu?: (event: MouseEvent, path: string) => void;
}

// A fence longer than any run of backticks inside the text.
export function fenced(value: string): string {
  const longest = Math.max(2, ...[...value.matchAll(/`+/g)].map((match) => match[0].length));
  const fence = "`".repeat(longest + 1);
  return `${fence}\n${value}\n${fence}`;
}

function textOf(node: ElementContent | Element): string {
  if (node.type === "text") return node.value;
  if (node.type === "element") return node.children.map(textOf).join("");
  return "";
}

// `iconShown` false leaves out the icon's SVG nodes (a box of its size instead), for a button that is invisible
// until its row is reached.
export function CopyButton({ text, label = "Copy", iconShown = true }: { text: string; label?: string; iconShown?: boolean }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      className="rounded p-1 text-zinc-500 hover:bg-zinc-800 hover:text-zinc-200 focus-visible:outline focus-visible:outline-zinc-500"
      onClick={() => {
        void navigator.clipboard?.writeText(text).then(
          () => {
            setCopied(true);
            setTimeout(() => setCopied(false), 1200);
          },
          () => undefined,
        );
      }}
    >
      {!iconShown ? <span aria-hidden className="block size-[13px]" /> : copied ? <Check size={13} aria-hidden /> : <Copy size={13} aria-hidden />}
    </button>
  );
}

// A click opens the file, a secondary click its menu; neither reaches anything else.
function fileLinkEvents(path: string, onOpen?: (path: string) => void, onMenu?: (event: MouseEvent, path: string) => void) {
  return {
    onClick: (event: MouseEvent) => {
      event.preventDefault();
      event.stopPropagation();
      onOpen?.(path);
    },
    onContextMenu: (event: MouseEvent) => {
      event.stopPropagation();
      onMenu?.(event, path);
    },
  };
}

const CODE_EXTENSIONS = /\.(c|cc|cpp|h|hpp|rs|go|py|js|jsx|ts|tsx|mjs|java|kt|swift|rb|sh|bash|css|scss|html|json|toml|yaml|yml)$/i;

export function FileChip({ path, onOpen, onMenu }: { path: string; onOpen?: (path: string) => void; onMenu?: (event: MouseEvent, path: string) => void }) {
  const name = path.replace(/\/+$/, "").split("/").pop() || path;
  const Icon = CODE_EXTENSIONS.test(name) ? FileCode2 : FileText;
  return (
    <button
      type="button"
      title={path.replace(/\/{2,}/g, "/")}
      data-file-link={path}
      className="mx-0.5 inline-flex max-w-full items-center gap-1 rounded border border-zinc-700 bg-zinc-800/70 px-1.5 py-px align-baseline font-mono text-[0.85em] text-zinc-200 hover:border-zinc-500"
      {...fileLinkEvents(path, onOpen, onMenu)}
    >
      <Icon size={12} aria-hidden className="shrink-0 text-zinc-400" />
      <span className="truncate">{name}</span>
    </button>
  );
}

// For a copy button that stays invisible until its block is hovered or it has focus: whether either has happened
// yet, and the handler for the block's pointer-enter and focus events that notes it (none once it has). The
// button's icon is drawn from then on: a long transcript mounts such blocks by the dozen while it scrolls, and
// the icon's SVG nodes are a large part of mounting one.
export function useFirstReach(): [boolean, (() => void) | undefined] {
  const [reached, setReached] = useState(false);
  return [reached, reached ? undefined : () => setReached(true)];
}

// A code block with its copy button, shown on hover or focus.
function CodeBlock({ body, className }: { body: string; className?: string }) {
  const [reached, reach] = useFirstReach();
  return (
    <div className="group/code relative my-2 rounded-md border border-zinc-800 bg-zinc-950/80" onPointerEnter={reach} onFocus={reach}>
      <div className="absolute top-1 right-1 opacity-0 transition-opacity group-hover/code:opacity-100 focus-within:opacity-100">
        <CopyButton text={body} label="Copy code" iconShown={reached} />
      </div>
      <pre className="overflow-x-auto px-3 py-2 font-mono text-xs leading-relaxed text-zinc-200">
        <code className={className}>{body}</code>
      </pre>
    </div>
  );
}

const Paragraph = ({ children }: { children: ReactNode }) => <p className="my-2 leading-relaxed first:mt-0 last:mb-0">{children}</p>;

// A line of plain prose: letters first, then nothing that Markdown or its extensions read as syntax (no
// markers, brackets, backticks, tildes, pipes, slashes, "@", "&", "<", "\\", "www."), no line break and no
// space at either end, and no file path. Markdown draws it as one paragraph of its text, so it is drawn
// so without a parse (short agent answers often are such a line).
const PROSE = /^[A-Za-z][A-Za-z0-9 ,.;:!?'"()%=+-]*$/;
export function isPlainProse(text: string): boolean {
  if (!PROSE.test(text) || text.endsWith(" ") || /www\./i.test(text)) return false;
  const pieces = linkFilePaths(text);
  return pieces.length === 1 && !("path" in pieces[0]);
}

// How each element is drawn, for one set of options.
function buildComponents({ pillInlineCode = false, fileLinkAsChip = false, onOpenFileLink, onOpenFileLinkMenu }: MessageMarkdownProps): Components {
  const fileLink = (path: string, children: ReactNode) =>
    fileLinkAsChip ? (
      <FileChip path={path} onOpen={onOpenFileLink} onMenu={onOpenFileLinkMenu} />
    ) : (
      <a
        href={fileLinkUrl(path)}
        data-file-link={path}
        className="cursor-pointer text-sky-300 underline decoration-sky-300/40 underline-offset-2 hover:decoration-sky-300"
        {...fileLinkEvents(path, onOpenFileLink, onOpenFileLinkMenu)}
      >
        {children}
      </a>
    );

  return {
    p: ({ children }) => <Paragraph>{children}</Paragraph>,
    h1: ({ children }) => <h1 className="mt-4 mb-2 text-lg font-semibold text-zinc-50 first:mt-0">{children}</h1>,
    h2: ({ children }) => <h2 className="mt-4 mb-2 text-base font-semibold text-zinc-50 first:mt-0">{children}</h2>,
    h3: ({ children }) => <h3 className="mt-3 mb-1.5 text-sm font-semibold text-zinc-100 first:mt-0">{children}</h3>,
    h4: ({ children }) => <h4 className="mt-3 mb-1 text-sm font-medium text-zinc-100 first:mt-0">{children}</h4>,
    h5: ({ children }) => <h5 className="mt-2 mb-1 text-xs font-medium text-zinc-200 first:mt-0">{children}</h5>,
    h6: ({ children }) => <h6 className="mt-2 mb-1 text-xs font-medium text-zinc-400 first:mt-0">{children}</h6>,
    ul: ({ children, className: listClass }) => (
      <ul className={`my-2 space-y-1 pl-5 ${listClass?.includes("contains-task-list") ? "list-none pl-1" : "list-disc"} marker:text-zinc-500`}>{children}</ul>
    ),
    ol: ({ children, start }) => (
      <ol start={start} className="my-2 list-decimal space-y-1 pl-5 marker:text-zinc-500">
        {children}
      </ol>
    ),
    li: ({ children }) => <li className="pl-0.5">{children}</li>,
    blockquote: ({ children }) => <blockquote className="my-2 border-l-2 border-zinc-600 pl-3 text-zinc-400">{children}</blockquote>,
    hr: () => <hr className="my-3 border-zinc-800" />,
    strong: ({ children }) => <strong className="font-semibold text-zinc-50">{children}</strong>,
    em: ({ children }) => <em className="italic">{children}</em>,
    table: ({ children }) => (
      <div className="my-2 overflow-x-auto">
        <table className="border-collapse text-left text-[0.95em]">{children}</table>
      </div>
    ),
    th: ({ children, style }) => (
      <th style={style} className="border border-zinc-700 bg-zinc-800/60 px-2 py-1 font-medium">
        {children}
      </th>
    ),
    td: ({ children, style }) => (
      <td style={style} className="border border-zinc-800 px-2 py-1">
        {children}
      </td>
    ),
    pre: ({ node }) => {
      const code = node?.children.find((child): child is Element => child.type === "element" && child.tagName === "code");
      const body = (code ? textOf(code) : node ? textOf(node) : "").replace(/\n$/, "");
      const language = code?.properties?.className;
      return <CodeBlock body={body} className={Array.isArray(language) ? language.join(" ") : undefined} />;
    },
    code: ({ children }) => {
      const body = String(children ?? "");
      const pill = (
        <code
          className={
            pillInlineCode
              ? "rounded border border-zinc-700 bg-zinc-800/70 px-1 py-px font-mono text-[0.85em] text-zinc-100"
              : "rounded bg-zinc-800/60 px-1 font-mono text-[0.9em] text-zinc-100"
          }
        >
          {children}
        </code>
      );
      return isWholeTextPath(body) ? fileLink(body.trim(), pill) : pill;
    },
    a: ({ href, children }) => {
      const target = href ?? "";
      const path = filePathOfLink(target);
      if (path !== null) return fileLink(path, children);
      if (isExternalLink(target)) {
        return (
          <a
            href={target}
            className="text-sky-300 underline decoration-sky-300/40 underline-offset-2 hover:decoration-sky-300"
            onClick={(event) => {
              event.preventDefault();
              event.stopPropagation();
              void openUrl(target).catch(() => undefined);
            }}
          >
            {children}
          </a>
        );
      }
      // Other targets (anchors, relative paths) stay plain anchors that never move the page away.
      return (
        <a
          href={target || undefined}
          className="text-zinc-200 underline decoration-zinc-500 underline-offset-2"
          onClick={(event) => {
            if (!target.startsWith("#")) event.preventDefault();
          }}
        >
          {children}
        </a>
      );
    },
    img: ({ src, alt }) =>
      typeof src === "string" && /^https?:\/\//i.test(src) ? <img src={src} alt={alt ?? ""} className="my-1 inline-block max-h-80 max-w-full rounded" /> : <span>{alt}</span>,
    input: ({ checked, type }) => (type === "checkbox" ? <input type="checkbox" checked={Boolean(checked)} disabled readOnly className="mr-1.5 align-middle accent-zinc-400" /> : null),
  };
}

const markdownSource = ({ value, codeBlock = false }: MessageMarkdownProps) => (codeBlock ? fenced(value) : value);

// What a tree is drawn with beside its text: the options and the link handlers.
const drawFlags = (props: MessageMarkdownProps) =>
  `${props.allowHtml ? 1 : 0}${props.pillInlineCode ? 1 : 0}${props.fileLinkAsChip ? 1 : 0}${handlerId(props.onOpenFileLink)}.${handlerId(props.onOpenFileLinkMenu)}`;

function markdownKey(props: MessageMarkdownProps): string {
  return `${drawFlags(props)}:${markdownSource(props)}`;
}

// The text as it came, for a text that is not drawn as Markdown.
function plainTree(props: MessageMarkdownProps): ReactElement {
  return (
    <p className="whitespace-pre-wrap" data-markdown-plain>
      {props.value}
    </p>
  );
}

// The element tree of a parsed text: react-markdown's own last steps (link filtering, raw HTML dropped, the
// components) over a tree parsed elsewhere, which a step of its own puts in place of the empty text's.
function treeOf(props: MessageMarkdownProps, source: string | null, parsed?: HastRoot): ReactElement {
  const useParsed = () => () => parsed;
  return Markdown({
    children: source ?? "",
    components: buildComponents(props),
    remarkPlugins: parsed ? [] : REMARK_PLUGINS,
    rehypePlugins: parsed ? [useParsed] : props.allowHtml ? REHYPE_HTML : [],
    skipHtml: !props.allowHtml,
    urlTransform: filterLinkTarget,
  });
}

// Parsed on the page: short texts, and every text where no worker can run.
function drawNow(props: MessageMarkdownProps, source: string): ReactElement {
  try {
    return treeOf(props, source);
  } catch (error) {
    // Nesting deeper than the limit in inline text, or a stack that ran out anyway: the text as it came.
    if (error instanceof NestingTooDeep || error instanceof RangeError) return plainTree(props);
    throw error;
  }
}

// Parsing on the page's thread is capped per frame: once the texts parsed within one frame took
// SYNC_FRAME_BUDGET_MS, the others of that frame go to the worker (many texts mounting at once: a thread
// opened, a flood of answers, a quick scroll), and show as they came until their tree is back.
const SYNC_FRAME_BUDGET_MS = 6;
const FRAME_MS = 16;
const syncParsing = { frameStart: -Infinity, spent: 0 };
// The clock parses are timed by; tests replace it.
let clock = () => performance.now();
export function setParseClock(next: () => number) {
  clock = next;
  syncParsing.frameStart = -Infinity;
}

function syncParseAllowed(now: number): boolean {
  if (now - syncParsing.frameStart >= FRAME_MS) {
    syncParsing.frameStart = now;
    syncParsing.spent = 0;
  }
  return syncParsing.spent < SYNC_FRAME_BUDGET_MS;
}

// The drawn tree of a text, or null when it is for the worker to parse (wantTree() has it parsed and kept).
function markdownTree(props: MessageMarkdownProps): ReactElement | null {
  const cached = cachedTree(props);
  if (cached) return cached;
  const source = markdownSource(props);
  if (isPlainProse(source)) return keepTree(props, <Paragraph>{source}</Paragraph>);
  // Nesting is measured before any parse: the parser's time grows with its square.
  if (nestingExceeds(source)) return keepTree(props, plainTree(props));
  const started = clock();
  if ((source.length > SYNC_PARSE_LIMIT || !syncParseAllowed(started)) && parsers.available()) return null;
  const tree = drawNow(props, source);
  syncParsing.spent += clock() - started;
  return keepTree(props, tree);
}

// A text being parsed by the worker, and how many want its tree: one that nobody wants any more when its
// turn comes (its row scrolled away) is not parsed.
interface Drawing {
  done: Promise<void>;
  wanted: number;
}
const drawing = new Map<string, Drawing>();

// Has a text parsed in the worker within PARSE_BUDGET_MS and its tree kept (the text as it came when the
// parse fails or runs out of time). `done` resolves once the tree is kept or the parse was dropped;
// `release` says the caller no longer waits.
function wantTree(props: MessageMarkdownProps): { done: Promise<void>; release: () => void } {
  const key = markdownKey(props);
  let job = drawing.get(key);
  if (job) job.wanted += 1;
  else {
    const created: Drawing = { done: Promise.resolve(), wanted: 1 };
    created.done = parsers.parse(markdownSource(props), Boolean(props.allowHtml), () => created.wanted > 0).then((parsed) => {
      drawing.delete(key);
      if (parsed !== undefined) keepTree(props, parsed ? treeOf(props, null, parsed) : plainTree(props));
    });
    drawing.set(key, created);
    job = created;
  }
  const held = job;
  let released = false;
  return {
    done: held.done,
    release: () => {
      if (!released) held.wanted -= 1;
      released = true;
    },
  };
}

// One parsing worker at a time, fed one text after another. A parse that outlives its budget ends the worker
// (the next text gets a fresh one): a text that would hold the parser for minutes costs PARSE_BUDGET_MS.
class ParserPool {
  private worker: Worker | null = null;
  private queue: { request: ParseRequest; wanted: () => boolean; done: (tree: HastRoot | null | undefined) => void }[] = [];
  private busy = false;
  private nextId = 1;

  constructor(
    private readonly create: () => Worker,
    private readonly budgetMs: number,
  ) {}

  available(): boolean {
    return typeof Worker === "function";
  }

  // The parsed tree, null when the parse failed, undefined when nobody wanted it any more by its turn.
  parse(source: string, allowHtml: boolean, wanted: () => boolean = () => true): Promise<HastRoot | null | undefined> {
    return new Promise((done) => {
      this.queue.push({ request: { id: this.nextId++, source, allowHtml }, wanted, done });
      this.next();
    });
  }

  private next() {
    if (this.busy) return;
    let job = this.queue.shift();
    while (job && !job.wanted()) {
      job.done(undefined);
      job = this.queue.shift();
    }
    if (!job) return;
    this.busy = true;
    let worker: Worker;
    try {
      worker = this.worker ??= this.create();
    } catch {
      this.busy = false;
      job.done(null);
      this.next();
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const finish = (tree: HastRoot | null) => {
      clearTimeout(timer);
      worker.onmessage = null;
      worker.onerror = null;
      this.busy = false;
      job.done(tree);
      this.next();
    };
    const giveUp = () => {
      worker.terminate();
      this.worker = null;
      finish(null);
    };
    worker.onmessage = (event: MessageEvent<ParseResult>) => {
      if (event.data.id !== job.request.id) return;
      // The budget counts the parse, not the worker's own start (loading its code the first time).
      if (event.data.started) timer = setTimeout(giveUp, this.budgetMs);
      else finish(event.data.tree ?? null);
    };
    worker.onerror = giveUp;
    worker.postMessage(job.request);
  }
}

const parsers = new ParserPool(() => new Worker(new URL("./markdownWorker.ts", import.meta.url), { type: "module" }), PARSE_BUDGET_MS);

// Draws a text ahead of time (while the page is idle) so that its row mounts without parsing.
export function warmMarkdown(props: MessageMarkdownProps): void {
  if (markdownTree(props) !== null) return;
  const job = wantTree(props);
  void job.done.then(job.release);
}

// The parser's first run in a page is several times slower than later ones (its code is not yet
// compiled): a small text with every construct is parsed once while the page is idle after start,
// so that the first thread opened does not pay for it.
const WARM_UP_TEXT = "# a\n\n**b** _c_ `d` [e](https://x) src/f.ts\n\n- [ ] g\n1. h\n\n> i\n\n| j | k |\n|---|---|\n| l | m |\n\n```ts\nn\n```";
if (typeof requestIdleCallback === "function") {
  requestIdleCallback(() => {
    for (const pillInlineCode of [false, true]) warmMarkdown({ value: WARM_UP_TEXT, pillInlineCode });
    warmMarkdown({ value: WARM_UP_TEXT, allowHtml: true });
  });
}

function MessageMarkdownView(props: MessageMarkdownProps) {
  const key = `${props.cacheId ?? ""}\n${markdownKey(props)}`;
  const plain = Boolean(props.plain);
  const [drawn, redraw] = useReducer((count: number) => count + 1, 0);
  // The key holds everything the tree is drawn from; `drawn` counts trees that a worker finished.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const tree = useMemo(() => (plain ? plainTree(props) : markdownTree(props)), [key, drawn, plain]);
  const waiting = tree === null;
  // While a worker parses a new text (a finished message, say), the last tree drawn stays.
  const shown = useRef<ReactElement | null>(null);
  if (tree) shown.current = tree;
  useEffect(() => {
    if (!waiting) return;
    let live = true;
    const job = wantTree(props);
    void job.done.then(() => live && redraw());
    return () => {
      live = false;
      job.release();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, waiting, drawn]);
  return (
    <div className={`min-w-0 text-sm break-words text-zinc-200 ${props.className ?? ""}`} data-markdown>
      {tree ?? shown.current ?? plainTree(props)}
    </div>
  );
}

// Parsing is the costly part of drawing a message, and rows mount again whenever a long transcript
// scrolls them back into view: the drawn trees of recent texts are kept (React elements are
// immutable, so a tree can be mounted any number of times). A thread item's tree is kept under the item,
// so that an item holds one tree, of its newest text, and finding it compares the item's own text (the
// same string while the item is unchanged) instead of hashing the text; other texts are kept by text.
const TREE_CACHE_SIZE = 500;
interface KeptTree {
  flags: string;
  source: string;
  tree: ReactElement;
}
const trees = new Map<string, KeptTree>();

const treeSlot = (props: MessageMarkdownProps) => (props.cacheId !== undefined ? `#${props.cacheId}` : markdownKey(props));

function cachedTree(props: MessageMarkdownProps): ReactElement | undefined {
  const slot = treeSlot(props);
  const kept = trees.get(slot);
  if (!kept || kept.flags !== drawFlags(props) || kept.source !== markdownSource(props)) return undefined;
  trees.delete(slot);
  trees.set(slot, kept);
  return kept.tree;
}

function keepTree(props: MessageMarkdownProps, tree: ReactElement): ReactElement {
  const slot = treeSlot(props);
  trees.delete(slot);
  trees.set(slot, { flags: drawFlags(props), source: markdownSource(props), tree });
  if (trees.size > TREE_CACHE_SIZE) trees.delete(trees.keys().next().value!);
  return tree;
}

// How many trees are kept (for tests).
export const keptTreeCount = () => trees.size;

// Trees hold the link handlers they were drawn with: each handler has its own number in the key.
const handlerIds = new WeakMap<object, number>();
let nextHandlerId = 1;
function handlerId(handler: object | undefined): number {
  if (!handler) return 0;
  let id = handlerIds.get(handler);
  if (id === undefined) {
    id = nextHandlerId++;
    handlerIds.set(handler, id);
  }
  return id;
}

export const MessageMarkdown = memo(MessageMarkdownView);
