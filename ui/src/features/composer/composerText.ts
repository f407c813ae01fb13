// Pure rules of the composer's text: autocomplete triggers and file scoring, file chips and their
// deletion, mention rewriting before a send, argument jumps in prompt commands, shortcut matching and
// attachment names.

export type TriggerChar = "@" | "$" | "/";
export interface Trigger {
  char: TriggerChar;
  start: number; // index of the trigger character
  query: string;
}

const OPENERS = new Set([" ", "\t", "\n", '"', "'", "`", "(", "[", "{"]);

// The trigger that the text before the cursor stands in, if any.
export function findTrigger(text: string, cursor: number): Trigger | null {
  for (let index = cursor - 1; index >= 0; index -= 1) {
    const char = text[index];
    if (/\s/.test(char)) return null;
    if (char === "@" || char === "$" || char === "/") {
      if (index === 0 || OPENERS.has(text[index - 1])) return { char, start: index, query: text.slice(index + 1, cursor) };
    }
  }
  return null;
}

const lastSegment = (path: string) => path.slice(path.lastIndexOf("/") + 1);
const escapeRegExp = (value: string) => value.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Whether `text` already mentions the file (its path or last segment as a whole token).
export function isMentioned(text: string, path: string): boolean {
  const before = `(?:^|[\\s"'\`(\\[{@])`;
  const after = `(?=$|[\\s"'\`)\\]}.,:;!?])`;
  return [path, lastSegment(path)].some((name) => new RegExp(`${before}${escapeRegExp(name)}${after}`).test(text));
}

function inOrder(needle: string, hay: string): boolean {
  let at = 0;
  for (const char of hay) if (char === needle[at]) at += 1;
  return at === needle.length;
}

export function scoreFile(query: string, path: string): number {
  const lower = query.toLowerCase();
  const dot = lower.indexOf(".");
  const stem = dot < 0 ? lower : lower.slice(0, dot);
  const ext = dot < 0 ? "" : lower.slice(dot + 1);
  const hasExt = dot >= 0;
  const lowerPath = path.toLowerCase();
  const segment = lastSegment(lowerPath);
  const segmentDot = segment.lastIndexOf(".");
  const name = segmentDot > 0 ? segment.slice(0, segmentDot) : segment;
  const candidateExt = segmentDot > 0 ? segment.slice(segmentDot + 1) : "";
  if (hasExt && ext && !candidateExt.startsWith(ext) && !candidateExt.includes(ext)) return 0;
  const bonus = (extra: number) => (hasExt ? extra : 0);
  if (stem) {
    if (lowerPath === lower || name === stem) return 110;
    if (name.startsWith(stem)) return 95 + bonus(10);
    if (segment.startsWith(stem)) return 90 + bonus(10);
    if (lowerPath.startsWith(stem)) return 80 + bonus(5);
    if (name.includes(stem)) return 70 + bonus(5);
    if (lowerPath.includes(stem)) return 60 + bonus(5);
    if (inOrder(stem, name)) return 50 + bonus(5);
    return 0;
  }
  if (hasExt) return ext === candidateExt ? 60 : 40;
  return 1;
}

export interface FileSuggestion {
  path: string;
  label: string;
}

// The "@" popup's entries for `query`: files not yet mentioned, best first, at most 50.
export function fileSuggestions(files: string[], query: string, text: string): FileSuggestion[] {
  const open = files.filter((path) => !isMentioned(text, path));
  const toEntry = (path: string) => ({ path, label: lastSegment(path) });
  if (!query) return open.slice(0, 500).slice(0, 50).map(toEntry);
  return open
    .map((path) => ({ path, score: scoreFile(query, path) }))
    .filter((entry) => entry.score > 0)
    .sort((a, b) => b.score - a.score || lastSegment(a.path).localeCompare(lastSegment(b.path)))
    .slice(0, 50)
    .map((entry) => toEntry(entry.path));
}

export interface Replacement {
  text: string;
  cursor: number;
}

// Replaces the trigger and query with `insert` (the trigger is kept for skills) and the padding after it.
export function applySuggestion(text: string, trigger: Trigger, cursor: number, insert: string, padding: number | null): Replacement {
  const head = text.slice(0, trigger.start);
  const tail = text.slice(cursor);
  if (padding !== null) {
    const token = `@${insert}${" ".repeat(padding)}`;
    return { text: head + token + tail, cursor: head.length + token.length };
  }
  const kept = text.slice(trigger.start, trigger.start + 1);
  const space = tail === "" || !/^\s/.test(tail) ? " " : "";
  const token = `${kept}${insert}${space}`;
  return { text: head + token + tail, cursor: head.length + token.length };
}

// Spaces after an inserted file name so that the chip drawn over it (28 px plus the name in 12 px
// type) fits over the typed "@" and name (14 px type).
export function chipPadding(name: string, measure: (text: string, px: number) => number): number {
  const chip = 28 + measure(name, 12);
  const typed = measure(`@${name}`, 14);
  const space = measure(" ", 14) || 4;
  return Math.min(16, Math.max(1, Math.ceil((chip - typed) / space) + 1));
}

export interface ChipToken {
  start: number;
  end: number; // past the token and up to 16 following spaces
  label: string;
}

// Every "@name" or dotted word, with its trailing padding.
export function chipTokens(text: string): ChipToken[] {
  const tokens: ChipToken[] = [];
  const pattern = /\S+/g;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    const word = match[0];
    const isMention = word.startsWith("@") && word.length > 1;
    if (!isMention && !word.includes(".")) continue;
    let end = match.index + word.length;
    let spaces = 0;
    while (spaces < 16 && text[end] === " ") {
      end += 1;
      spaces += 1;
    }
    tokens.push({ start: match.index, end, label: lastSegment(isMention ? word.slice(1) : word) });
  }
  return tokens;
}

// What Backspace removes when a chip is involved; null leaves it to the browser.
export function chipBackspace(text: string, selectionStart: number, selectionEnd: number): Replacement | null {
  const tokens = chipTokens(text);
  if (selectionStart === selectionEnd) {
    const token = tokens.find((entry) => selectionStart > entry.start && selectionStart <= entry.end);
    if (!token) return null;
    return { text: text.slice(0, token.start) + text.slice(token.end), cursor: token.start };
  }
  const touched = tokens.filter((entry) => entry.start < selectionEnd && entry.end > selectionStart);
  if (touched.length === 0) return null;
  const start = Math.min(selectionStart, ...touched.map((entry) => entry.start));
  const end = Math.max(selectionEnd, ...touched.map((entry) => entry.end));
  return { text: text.slice(0, start) + text.slice(end), cursor: start };
}

// "@name" without a slash that names exactly one workspace file becomes "@" and that file's path.
export function rewriteMentions(text: string, files: string[]): string {
  return text.replace(/(^|\s)@([^\s/]+)/g, (whole, lead: string, name: string) => {
    const matches = files.filter((path) => path === name || path.endsWith(`/${name}`));
    return matches.length === 1 ? `${lead}@${matches[0]}` : whole;
  });
}

// Tab in "/prompts:NAME KEY="value"": the start of the next quoted value after the cursor, or null.
export function nextArgumentStart(text: string, cursor: number): number | null {
  const normalised = text.replace(/[\u201c\u201d]/g, '"');
  if (!/^\/prompts:/.test(normalised)) return null;
  const lineEnd = normalised.indexOf("\n") < 0 ? normalised.length : normalised.indexOf("\n");
  const starts: Array<{ start: number; end: number }> = [];
  const line = normalised.slice(0, lineEnd);
  for (let index = line.indexOf('="'); index >= 0; index = line.indexOf('="', index + 1)) {
    const start = index + 2;
    let end = start;
    while (end < line.length && !(line[end] === '"' && line[end - 1] !== "\\")) end += 1;
    starts.push({ start, end });
  }
  const inside = starts.findIndex((span) => cursor >= span.start && cursor <= span.end);
  if (inside >= 0) return starts[inside + 1]?.start ?? null;
  return starts.find((span) => span.start > cursor)?.start ?? null;
}

export interface Shortcut {
  key: string;
  meta: boolean;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
}

const MODIFIERS = new Set(["shift", "control", "alt", "meta"]);

// "cmd+shift+m" and the like; "cmd" means the primary modifier, Control on Linux.
export function parseShortcut(value: string | null | undefined, isMac: boolean): Shortcut | null {
  if (!value || !value.trim()) return null;
  const parts = value.split("+").map((part) => part.trim().toLowerCase());
  const key = parts.pop();
  if (!key || MODIFIERS.has(key)) return null;
  const shortcut: Shortcut = { key, meta: false, ctrl: false, alt: false, shift: false };
  for (const part of parts) {
    if (part === "cmd" || part === "meta") {
      if (isMac) shortcut.meta = true;
      else shortcut.ctrl = true;
    } else if (part === "ctrl" || part === "control") shortcut.ctrl = true;
    else if (part === "alt" || part === "option") shortcut.alt = true;
    else if (part === "shift") shortcut.shift = true;
  }
  return shortcut;
}

export function matchesShortcut(
  event: { key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean },
  shortcut: Shortcut | null,
): boolean {
  if (!shortcut) return false;
  const key = event.key === " " ? "space" : event.key.toLowerCase();
  return (
    key === shortcut.key &&
    event.metaKey === shortcut.meta &&
    event.ctrlKey === shortcut.ctrl &&
    event.altKey === shortcut.alt &&
    event.shiftKey === shortcut.shift
  );
}

export const ACCESS_MODES = ["read-only", "current", "full-access"] as const;
export type AccessMode = (typeof ACCESS_MODES)[number];
export const nextAccessMode = (mode: AccessMode): AccessMode => ACCESS_MODES[(ACCESS_MODES.indexOf(mode) + 1) % ACCESS_MODES.length];

// The name an attachment chip shows.
export function attachmentName(reference: string): string {
  if (reference.startsWith("data:")) return "Pasted image";
  if (/^https?:\/\//i.test(reference)) return "Image";
  return reference.slice(reference.lastIndexOf("/") + 1) || reference;
}

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tiff", "tif"];
export const hasImageExtension = (path: string) => IMAGE_EXTENSIONS.some((ext) => path.toLowerCase().endsWith(`.${ext}`));

// Limits on what one message carries: the backend refuses larger images anyway, and a message with
// dozens of images is more than the agents accept in one turn.
export const MAX_IMAGE_BYTES = 20 * 1024 * 1024;
export const MAX_IMAGES_PER_MESSAGE = 10;

export interface ImageCandidate {
  name: string;
  size: number;
}

// Splits candidates into those that fit beside `attachedCount` images and a clear text for the rest.
export function admitImages<T extends ImageCandidate>(candidates: T[], attachedCount: number): { accepted: T[]; refusal: string | null } {
  const tooLarge = candidates.filter((file) => file.size > MAX_IMAGE_BYTES);
  const fitting = candidates.filter((file) => file.size <= MAX_IMAGE_BYTES);
  const room = Math.max(0, MAX_IMAGES_PER_MESSAGE - attachedCount);
  const accepted = fitting.slice(0, room);
  const texts: string[] = [];
  if (tooLarge.length > 0) texts.push(`${tooLarge.map((file) => file.name || "Image").join(", ")}: images larger than ${MAX_IMAGE_BYTES / (1024 * 1024)} MB cannot be attached.`);
  if (fitting.length > room) texts.push(`A message can carry at most ${MAX_IMAGES_PER_MESSAGE} images.`);
  return { accepted, refusal: texts.length > 0 ? texts.join(" ") : null };
}
