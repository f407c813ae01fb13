// The rules of message text on top of the Markdown renderer: file links ("codex-file:" URLs) found
// in plain text, which link targets are kept, how a file link is resolved and copied, the language of
// a file, and the lines of a unified diff. Pure functions.

export const FILE_LINK_PREFIX = "codex-file:";

export const fileLinkUrl = (path: string) => `${FILE_LINK_PREFIX}${encodeURIComponent(path)}`;

export function filePathOfLink(url: string): string | null {
  if (!url.startsWith(FILE_LINK_PREFIX)) return null;
  try {
    return decodeURIComponent(url.slice(FILE_LINK_PREFIX.length));
  } catch {
    return url.slice(FILE_LINK_PREFIX.length);
  }
}

// A target with a scheme other than the allowed ones loses it.
export function filterLinkTarget(url: string): string {
  const kept = [FILE_LINK_PREFIX, "http://", "https://", "mailto:", "#", "/", "./", "../"];
  if (kept.some((prefix) => url.toLowerCase().startsWith(prefix))) return url;
  // A scheme is letters (then letters, digits, "+", "-", ".") before the first colon, ahead of any "/", "?" or "#".
  return /^[a-z][a-z0-9+.-]*:/i.test(url.trim()) ? "" : url;
}

// Whether a link opens in the system browser rather than in the page.
export const isExternalLink = (url: string) => /^(https?:\/\/|mailto:)/i.test(url);

const ROOT_DIRS = ["src/", "app/", "lib/", "tests/", "test/", "packages/", "apps/", "docs/", "scripts/"];

// Whether a candidate is a path, given the three characters and the one character before it.
export function isPathCandidate(candidate: string, before3: string, before1: string): boolean {
  if (!candidate.includes("/")) return false;
  if (candidate.startsWith("//")) return false;
  if (before3.endsWith("://")) return false;
  // An absolute path names a folder and a file, or a file with an extension: "/login" or "/help" in a
  // sentence is a route or a command, not a file.
  if (candidate.startsWith("/")) return !/[A-Za-z0-9.]/.test(before1) && /^\/[^/]+(\/[^/]|\.[^/]*$)/.test(candidate);
  if (candidate.startsWith("./") || candidate.startsWith("../") || candidate.startsWith("~/")) return true;
  if ((candidate.split("/").pop() ?? "").includes(".")) return true;
  return ROOT_DIRS.some((dir) => candidate.startsWith(dir));
}

// Path candidates: "/", "~/", "./" or "../" and what follows up to a space, quote or angle bracket;
// or two or more runs of name characters joined by "/".
const CANDIDATE = /(?:~\/|\.\.?\/|\/)[^\s`'"<>]*|[A-Za-z0-9._-]+(?:\/[A-Za-z0-9._-]+)+/g;
const TRAILING = /[.,;:!?)\]}]+$/;

export function isWholeTextPath(value: string): boolean {
  const trimmed = value.trim();
  CANDIDATE.lastIndex = 0;
  const match = new RegExp(`^(?:${CANDIDATE.source})$`).exec(trimmed);
  return match !== null && isPathCandidate(trimmed, "", "");
}

export type TextPiece = { text: string } | { text: string; path: string };

function pathsIn(value: string, offsetText: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let cursor = 0;
  for (const match of value.matchAll(CANDIDATE)) {
    let candidate = match[0];
    const start = match.index;
    const trailing = TRAILING.exec(candidate);
    if (trailing) candidate = candidate.slice(0, candidate.length - trailing[0].length);
    const context = offsetText + value.slice(0, start);
    if (!candidate || !isPathCandidate(candidate, context.slice(-3), context.slice(-1))) continue;
    if (start > cursor) pieces.push({ text: value.slice(cursor, start) });
    pieces.push({ text: candidate, path: candidate });
    cursor = start + candidate.length;
  }
  if (cursor < value.length) pieces.push({ text: value.slice(cursor) });
  return pieces;
}

function mentionIsPath(name: string): boolean {
  if (name.includes("/") || name.includes("\\")) return isPathCandidate(name, "", "") || isWholeTextPath(name);
  return /\.[A-Za-z0-9]+$/.test(name);
}

// Splits plain text into text and file-link pieces: "@" mentions first, then paths in what is left.
export function linkFilePaths(value: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let cursor = 0;
  for (const match of value.matchAll(/@([^\s@]+)/g)) {
    const name = match[1].replace(TRAILING, "");
    if (!name || !mentionIsPath(name)) continue;
    if (match.index > cursor) pieces.push(...pathsIn(value.slice(cursor, match.index), value.slice(0, cursor)));
    pieces.push({ text: `@${name}`, path: name });
    cursor = match.index + 1 + name.length;
  }
  if (cursor < value.length) pieces.push(...pathsIn(value.slice(cursor), value.slice(0, cursor)));
  return pieces;
}

// ---- Opening file links ----

export const OPEN_APPS: Record<string, string> = {
  finder: "Finder",
  vscode: "Visual Studio Code",
  cursor: "Cursor",
  zed: "Zed",
  xcode: "Xcode",
};

export function openAppName(stored: string | null): string {
  return OPEN_APPS[stored ?? ""] ?? OPEN_APPS.finder;
}

// The path a file link opens: without ":line[:column]", joined to the workspace unless absolute.
export function resolveFileLink(path: string, workspacePath: string): string {
  const bare = path.replace(/:\d+(?::\d+)?$/, "");
  if (bare.startsWith("/") || bare.startsWith("~/")) return bare;
  return `${workspacePath.replace(/\/+$/, "")}/${bare}`;
}

// The path of a resolved file link inside the workspace, relative to it; null outside it.
export function workspaceRelativePath(resolved: string, workspacePath: string): string | null {
  const root = workspacePath.replace(/\/+$/, "");
  if (!root || !resolved.startsWith(`${root}/`)) return null;
  const relative = resolved.slice(root.length + 1);
  return relative && !relative.split("/").includes("..") ? relative : null;
}

export function copyLinkText(resolved: string): string {
  return resolved.startsWith("/") ? `file://${resolved}` : resolved;
}

// ---- Languages ----

const LANGUAGES: Record<string, string> = {
  sh: "bash",
  bash: "bash",
  c: "c",
  h: "c",
  cpp: "cpp",
  hpp: "cpp",
  css: "css",
  go: "go",
  html: "markup",
  java: "java",
  js: "javascript",
  mjs: "javascript",
  json: "json",
  jsx: "jsx",
  kt: "kotlin",
  md: "markdown",
  py: "python",
  pyi: "python",
  pyw: "python",
  rs: "rust",
  sass: "scss",
  scss: "scss",
  swift: "swift",
  toml: "toml",
  ts: "typescript",
  tsx: "tsx",
  txt: "text",
  yaml: "yaml",
  yml: "yaml",
};

export function languageOfPath(path: string): string | null {
  const name = path.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  return LANGUAGES[name.slice(dot + 1).toLowerCase()] ?? null;
}

// ---- Diff lines ----

export interface DiffLine {
  type: "hunk" | "add" | "del" | "context" | "meta";
  oldLine: number | null;
  newLine: number | null;
  text: string;
}

export function parseDiff(diff: string): DiffLine[] {
  const lines: DiffLine[] = [];
  let inHunk = false;
  let oldLine = 0;
  let newLine = 0;
  for (const line of diff.split("\n")) {
    if (line.startsWith("@@")) {
      inHunk = true;
      const header = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
      if (header) {
        oldLine = Number(header[1]);
        newLine = Number(header[2]);
      }
      lines.push({ type: "hunk", oldLine: null, newLine: null, text: line });
      continue;
    }
    if (!inHunk) continue;
    if (line.startsWith("+")) lines.push({ type: "add", oldLine: null, newLine: newLine++, text: line.slice(1) });
    else if (line.startsWith("-")) lines.push({ type: "del", oldLine: oldLine++, newLine: null, text: line.slice(1) });
    else if (line.startsWith(" ")) lines.push({ type: "context", oldLine: oldLine++, newLine: newLine++, text: line.slice(1) });
    else if (line.startsWith("\\")) lines.push({ type: "meta", oldLine: null, newLine: null, text: line });
  }
  return lines;
}

// The lines of one file change. The agent sends an added or deleted file as its bare content, with no
// hunk header: every line is then an added or a removed line.
export function changeLines(diff: string, kind?: string): DiffLine[] {
  if ((kind === "add" || kind === "delete") && !/^@@/m.test(diff)) {
    const body = diff.endsWith("\n") ? diff.slice(0, -1) : diff;
    return body.split("\n").map((text, index) =>
      kind === "add" ? { type: "add", oldLine: null, newLine: index + 1, text } : { type: "del", oldLine: index + 1, newLine: null, text },
    );
  }
  return parseDiff(diff);
}
