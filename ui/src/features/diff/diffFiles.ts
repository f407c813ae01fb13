// The viewer's parsed files: each entry's patch parsed once per content (path, status and patch),
// names without their "a/" and "b/" prefixes, and which lines of a side were changed.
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

const withoutPrefix = (name: string | undefined) => (name ? name.replace(/^[ab]\//, "") : name);

// Parses the entries with a non-blank patch; `cache` keeps each path's result by its signature and
// loses the paths no longer listed.
export function parseEntries(entries: DiffEntry[], cache: Map<string, { signature: string; file: ParsedFile | null }>): ParsedFile[] {
  const listed = new Set(entries.map((entry) => entry.path));
  for (const path of cache.keys()) if (!listed.has(path)) cache.delete(path);
  const files: ParsedFile[] = [];
  for (const entry of entries) {
    if (!entry.diff.trim()) continue;
    const signature = `${entry.status}:${entry.diff}`;
    let cached = cache.get(entry.path);
    if (!cached || cached.signature !== signature) {
      cached = { signature, file: parseOne(entry, signature) };
      cache.set(entry.path, cached);
    }
    if (cached.file) files.push(cached.file);
  }
  return files;
}

function parseOne(entry: DiffEntry, signature: string): ParsedFile | null {
  try {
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
