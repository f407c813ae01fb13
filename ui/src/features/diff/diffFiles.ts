// The viewer's parsed files: each entry's patch parsed once per content (path, status and patch),
// names without their "a/" and "b/" prefixes, and which lines of a side were changed. Parsing a long
// patch takes the page's thread for tens of milliseconds, so the review parses in a worker (patchParser.ts)
// and `planFiles` says what it can show meanwhile.
import { parsePatchFiles, type FileDiffMetadata } from "@pierre/diffs";
import type { DiffEntry } from "../git";
import { contentHash, patchStats, type CommentSide } from "./lineComments";

export interface ParsedFile {
  path: string;
  status: string;
  metadata: FileDiffMetadata;
  additions: number;
  deletions: number;
  hash: number;
}

// Per path: the content a parse was made from, and its file (null: the patch could not be parsed).
export type ParseCache = Map<string, { signature: string; file: ParsedFile | null }>;

export const entrySignature = (entry: Pick<DiffEntry, "status" | "diff">) => `${entry.status}:${entry.diff}`;

const withoutPrefix = (name: string | undefined) => (name ? name.replace(/^[ab]\//, "") : name);

// The files to show for `entries`, in their order, from the parses in `cache` (which loses the paths no longer
// listed). `missing` lists the entries with a non-blank patch whose current content has no parse yet: until it
// is empty, `files` lacks them and the viewer keeps showing what it showed before, so that a new load changes
// the view in one step, as a load parsed at once would.
export function planFiles(entries: DiffEntry[], cache: ParseCache): { files: ParsedFile[]; missing: DiffEntry[] } {
  const listed = new Set(entries.map((entry) => entry.path));
  for (const path of cache.keys()) if (!listed.has(path)) cache.delete(path);
  const files: ParsedFile[] = [];
  const missing: DiffEntry[] = [];
  for (const entry of entries) {
    if (!entry.diff.trim()) continue;
    const cached = cache.get(entry.path);
    if (!cached || cached.signature !== entrySignature(entry)) missing.push(entry);
    else if (cached.file) files.push(cached.file);
  }
  return { files, missing };
}

// One entry's patch parsed (the first file of it), or null when it holds none or cannot be parsed.
export function parseEntry(entry: DiffEntry): ParsedFile | null {
  try {
    const signature = entrySignature(entry);
    const hash = contentHash(signature);
    const metadata = parsePatchFiles(entry.diff, { cacheKeyPrefix: `${entry.path}:${hash}` })[0]?.files[0];
    if (!metadata) return null;
    metadata.name = withoutPrefix(metadata.name) ?? entry.path;
    if (metadata.prevName) metadata.prevName = withoutPrefix(metadata.prevName);
    return { path: entry.path, status: entry.status, metadata, ...patchStats(entry.diff), hash };
  } catch {
    return null;
  }
}

// Whether a line of a side was added or removed in the patch (not a context line).
export function isChangedLine(metadata: FileDiffMetadata, side: CommentSide, lineNumber: number): boolean {
  for (const hunk of metadata.hunks) {
    let addition = hunk.additionStart;
    let deletion = hunk.deletionStart;
    for (const content of hunk.hunkContent) {
      if (content.type === "context") {
        addition += content.lines;
        deletion += content.lines;
        continue;
      }
      if (side === "additions" && lineNumber >= addition && lineNumber < addition + content.additions) return true;
      if (side === "deletions" && lineNumber >= deletion && lineNumber < deletion + content.deletions) return true;
      addition += content.additions;
      deletion += content.deletions;
    }
  }
  return false;
}
