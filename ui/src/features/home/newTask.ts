// The names a new task starts with when no account service suggests them: a branch slug of the message's
// first words, made unique among the repository's branches, and a title from its first line. A slug holds only
// lower-case letters, digits and single "-" between them, so git takes it as a branch name; the backend checks
// every name with git before a worktree is made (and a generated name before it answers it).

const SLUG_WORDS = 6;
const SLUG_MAX = 48;
const TITLE_MAX = 80;

// Lower-case ASCII words of the text joined by "-", at most six words and 48 characters; "work" when the text
// has no letter or digit to take.
export function branchSlug(text: string): string {
  const words = text
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean)
    .slice(0, SLUG_WORDS);
  let slug = "";
  for (const word of words) {
    const next = slug ? `${slug}-${word}` : word;
    if (next.length > SLUG_MAX) break;
    slug = next;
  }
  return slug || (words[0]?.slice(0, SLUG_MAX) ?? "") || "work";
}

// The first name of `base`, `base-2`, `base-3`, … that no branch in `taken` has.
export function uniqueBranchName(base: string, taken: Iterable<string>): string {
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let n = 2; ; n++) {
    const candidate = `${base}-${n}`;
    if (!names.has(candidate)) return candidate;
  }
}

// The task's title: the message's first non-empty line, cut at 80 characters; "Untitled work" without text.
export function taskTitleFromText(text: string): string {
  const line = text
    .split("\n")
    .map((entry) => entry.trim())
    .find(Boolean);
  if (!line) return "Untitled work";
  return line.length > TITLE_MAX ? `${line.slice(0, TITLE_MAX - 1).trimEnd()}…` : line;
}
