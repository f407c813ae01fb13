// The Markdown steps shared by the page and the parsing worker, and the limits that keep any message from
// breaking the page: a nesting depth past which a text is shown as it came, and a time budget for parsing.
import type { Root as HastRoot } from "hast";
import type { Root as MdastRoot } from "mdast";
import rehypeRaw from "rehype-raw";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified, type PluggableList } from "unified";
import { remarkFileLinks } from "./remarkFileLinks";

// GitHub's sanitizer rules, with link targets narrowed to what the page opens.
const SANITIZE_SCHEMA = {
  ...defaultSchema,
  protocols: { ...defaultSchema.protocols, href: ["http", "https", "mailto", "codex-file"], src: ["http", "https"] },
};

// Containers (quotes, lists) nested deeper than this are no message worth drawing: the text is shown as it came.
export const MAX_NESTING = 100;
// Texts up to this length are parsed at once on the page: even a hostile one (deeply nested emphasis, whose
// parse time grows faster than its length) takes a few tens of milliseconds. Longer ones are parsed by a worker
// within PARSE_BUDGET_MS, and shown as they came when that runs out.
export const SYNC_PARSE_LIMIT = 1000;
export const PARSE_BUDGET_MS = 2000;

export class NestingTooDeep extends Error {
  constructor() {
    super(`Markdown nested deeper than ${MAX_NESTING} levels`);
  }
}

// Whether a line opens more than `max` containers: its leading quote markers and list markers, with two
// columns of indentation counted as one level where a list marker follows (a nested list needs at least two).
// One pass over the text, so that a hostile text costs no more than reading it; the parser, whose time grows
// with the square of the nesting, never sees such a text.
export function nestingExceeds(text: string, max = MAX_NESTING): boolean {
  let at = 0;
  while (at < text.length) {
    let depth = 0;
    let columns = 0;
    for (;;) {
      const c = text[at];
      if (c === " ") {
        columns += 1;
        at += 1;
      } else if (c === "\t") {
        columns += 4;
        at += 1;
      } else if (c === ">") {
        depth += 1;
        at += 1;
      } else if ((c === "-" || c === "*" || c === "+") && isMarkerEnd(text, at + 1)) {
        depth += 1 + Math.floor(columns / 2);
        columns = 0;
        at += 1;
      } else if (c >= "0" && c <= "9") {
        let end = at;
        while (end < text.length && end - at < 9 && text[end] >= "0" && text[end] <= "9") end += 1;
        if ((text[end] === "." || text[end] === ")") && isMarkerEnd(text, end + 1)) {
          depth += 1 + Math.floor(columns / 2);
          columns = 0;
          at = end + 1;
        } else break;
      } else break;
      if (depth > max) return true;
    }
    const newline = text.indexOf("\n", at);
    if (newline < 0) return false;
    at = newline + 1;
  }
  return false;
}

function isMarkerEnd(text: string, at: number): boolean {
  return at >= text.length || text[at] === " " || text[at] === "\t" || text[at] === "\n" || text[at] === "\r";
}

// A tree step that refuses a tree deeper than the limit (inline nesting too), before the later steps, which
// recurse, run out of stack on it. Iterative, so that it cannot run out itself.
export function remarkNestingLimit() {
  return (tree: MdastRoot) => {
    const stack: [{ children?: unknown[] }, number][] = [[tree, 0]];
    while (stack.length) {
      const [node, depth] = stack.pop()!;
      if (depth > MAX_NESTING + 10) throw new NestingTooDeep();
      for (const child of node.children ?? []) stack.push([child as { children?: unknown[] }, depth + 1]);
    }
  };
}

export const REMARK_PLUGINS: PluggableList = [remarkGfm, remarkNestingLimit, remarkFileLinks];
export const REHYPE_HTML: PluggableList = [rehypeRaw, [rehypeSanitize, SANITIZE_SCHEMA]];

// The HTML tree of a text through the same steps as the page's renderer, up to (not including) its last ones
// (link filtering, raw HTML dropped, the components), which the page applies. Throws NestingTooDeep.
export function parseToHast(source: string, allowHtml: boolean): HastRoot {
  const processor = unified()
    .use(remarkParse)
    .use(REMARK_PLUGINS)
    .use(remarkRehype, { allowDangerousHtml: true })
    .use(allowHtml ? REHYPE_HTML : []);
  return processor.runSync(processor.parse(source)) as HastRoot;
}
