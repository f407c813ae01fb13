// Line comments on the diff, without React: the draft and the saved comments (one store, changed by a
// pure reducer), the range a gutter selection stands for, the labels, the composer's chip snippets
// and the block that goes to the agent in front of the next message.
import { carriesReviewComments, cleanCommentHtml } from "../../lib/reviewComments";
import { textHash } from "../../lib/textHash";

export type CommentSide = "additions" | "deletions";

export interface CommentRange {
  side: CommentSide;
  lineNumber: number;
  startLine?: number;
}

export interface LineComment extends CommentRange {
  id: string;
  path: string;
  body: string;
}

export interface PendingComment extends CommentRange {
  draftId: string;
  path: string;
}

export interface LineCommentState {
  comments: LineComment[];
  draft: PendingComment | null;
  // Ids of comments the user took out of the chat.
  excludedIds: string[];
}

export const EMPTY_COMMENTS: LineCommentState = { comments: [], draft: null, excludedIds: [] };

export type LineCommentAction =
  | { type: "startDraft"; path: string; range: CommentRange; now: number }
  | { type: "cancelDraft" }
  | { type: "submitDraft"; draftId: string; body: string; now: number }
  | { type: "update"; id: string; body: string }
  | { type: "add"; comments: LineComment[] }
  | { type: "setInComposer"; id: string; inComposer: boolean }
  // The active thread changed: every comment is back in the chat.
  | { type: "resetExclusions" }
  | { type: "clear" };

export function lineCommentReducer(state: LineCommentState, action: LineCommentAction): LineCommentState {
  switch (action.type) {
    case "startDraft":
      return { ...state, draft: { draftId: `draft-${action.now}`, path: action.path, ...action.range } };
    case "cancelDraft":
      return state.draft ? { ...state, draft: null } : state;
    case "submitDraft": {
      const { draft } = state;
      const body = action.body.trim();
      if (!draft || draft.draftId !== action.draftId || !body) return state;
      let id = `comment-${action.now}`;
      // Two comments within one millisecond still get their own ids.
      for (let n = action.now; state.comments.some((comment) => comment.id === id); ) id = `comment-${(n += 1)}`;
      const comment: LineComment = { id, path: draft.path, side: draft.side, lineNumber: draft.lineNumber, body };
      if (draft.startLine !== undefined) comment.startLine = draft.startLine;
      return { ...state, draft: null, comments: [...state.comments, comment] };
    }
    case "update": {
      const body = action.body.trim();
      if (!body) return state;
      return { ...state, comments: state.comments.map((comment) => (comment.id === action.id ? { ...comment, body } : comment)) };
    }
    case "add": {
      const known = new Set(state.comments.map((comment) => comment.id));
      const fresh = action.comments.filter((comment) => !known.has(comment.id));
      return fresh.length ? { ...state, comments: [...state.comments, ...fresh] } : state;
    }
    case "setInComposer": {
      const without = state.excludedIds.filter((id) => id !== action.id);
      return { ...state, excludedIds: action.inComposer ? without : [...without, action.id] };
    }
    case "resetExclusions":
      return state.excludedIds.length ? { ...state, excludedIds: [] } : state;
    case "clear":
      return EMPTY_COMMENTS;
  }
}

// The comments that go with the next message, in creation order.
export function commentsInComposer(state: LineCommentState): LineComment[] {
  const excluded = new Set(state.excludedIds);
  return state.comments.filter((comment) => !excluded.has(comment.id));
}

// What a gutter selection stands for; null for a click on one unchanged line. `isChangedLine` tells
// whether a line of a side was added or removed (rather than context).
export function commentRange(
  selection: { start: number; end: number; side?: CommentSide; endSide?: CommentSide },
  isChangedLine: (side: CommentSide, lineNumber: number) => boolean,
): CommentRange | null {
  const start = Math.min(selection.start, selection.end);
  const end = Math.max(selection.start, selection.end);
  const side: CommentSide = selection.endSide ?? selection.side ?? "additions";
  if (start === end && !isChangedLine(side, end)) return null;
  return start === end ? { side, lineNumber: end } : { side, lineNumber: end, startLine: start };
}

export const rangeLabel = (range: CommentRange) =>
  range.startLine !== undefined && range.startLine !== range.lineNumber ? `Lines ${range.startLine}\u2013${range.lineNumber}` : `Line ${range.lineNumber}`;

export const chipRange = (range: CommentRange) =>
  range.startLine !== undefined && range.startLine !== range.lineNumber ? `L${range.startLine}\u2013${range.lineNumber}` : `L${range.lineNumber}`;

// The chip's short text: links reduced to their text, Markdown marks dropped, space collapsed.
export function commentSnippet(body: string, max = 28): string {
  const text = body
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/[*_~`>#]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (!text) return "No comment";
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

export const cleanCommentBody = (body: string) => cleanCommentHtml(body).trim();

// The block sent in front of the typed text, one section per comment with a body.
export function commentBlock(comments: LineComment[]): string {
  return comments
    .map((comment) => ({ comment, body: cleanCommentBody(comment.body) }))
    .filter(({ body }) => body.length > 0)
    .map(({ comment, body }) => `### \`${comment.path}\` (${rangeLabel(comment)})\n\n${body}`)
    .join("\n\n---\n\n");
}

// The message sent with comments: the block, a blank line and the typed text.
export function messageWithComments(comments: LineComment[], typed: string): string {
  const block = commentBlock(comments);
  const text = typed.trim();
  if (!block) return text;
  return text ? `${block}\n\n${text}` : block;
}

export const isReviewCommentMessage = carriesReviewComments;

// Added and removed lines of one file's patch, headers left out.
export function patchStats(patch: string): { additions: number; deletions: number } {
  let additions = 0;
  let deletions = 0;
  for (const line of patch.split("\n")) {
    if (!line || line.startsWith("+++") || line.startsWith("---") || line.startsWith("diff --git") || line.startsWith("@@") || line.startsWith("index ") || line.startsWith("\\ No newline")) continue;
    if (line[0] === "+") additions += 1;
    else if (line[0] === "-") deletions += 1;
  }
  return { additions, deletions };
}

// A 32-bit string hash (h = h * 31 + code), positive, never 0: the key under which a file re-renders.
export const contentHash = (text: string): number => textHash(text) || 1;
