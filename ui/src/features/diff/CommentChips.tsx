// The line comments that go with the next message, as chips above the composer's text: the first two,
// and the rest behind an overflow chip.
import { FileText, X } from "lucide-react";
import { Popover } from "radix-ui";
import type { Dispatch } from "react";
import { chipRange, commentSnippet, rangeLabel, type LineComment, type LineCommentAction } from "./lineComments";

const SHOWN = 2;

export function CommentChips({ comments, dispatch }: { comments: LineComment[]; dispatch: Dispatch<LineCommentAction> }) {
  if (comments.length === 0) return null;
  const rest = comments.slice(SHOWN);
  return (
    <ul aria-label="Line comments" className="flex flex-wrap gap-1.5 px-1 pb-2">
      {comments.slice(0, SHOWN).map((comment) => (
        <CommentChip key={comment.id} comment={comment} dispatch={dispatch} />
      ))}
      {rest.length > 0 && (
        <li>
          <Popover.Root>
            <Popover.Trigger className="flex h-7 items-center rounded-md border border-zinc-700 bg-zinc-800/60 px-2 text-xs text-zinc-200 hover:bg-zinc-800">
              {`+${rest.length} ${rest.length === 1 ? "comment" : "comments"}`}
            </Popover.Trigger>
            <Popover.Portal>
              <Popover.Content side="top" sideOffset={6} className="z-50 rounded-md border border-zinc-700 bg-zinc-900 p-2 shadow-lg">
                <ul className="flex flex-col gap-1.5">
                  {rest.map((comment) => (
                    <CommentChip key={comment.id} comment={comment} dispatch={dispatch} />
                  ))}
                </ul>
              </Popover.Content>
            </Popover.Portal>
          </Popover.Root>
        </li>
      )}
    </ul>
  );
}

function CommentChip({ comment, dispatch }: { comment: LineComment; dispatch: Dispatch<LineCommentAction> }) {
  const segments = comment.path.split("/");
  const hover = `${segments.slice(-2).join("/")} ${rangeLabel(comment)}\n${comment.body}`;
  return (
    <li data-testid="comment-chip" title={hover} className="flex h-7 max-w-64 items-center gap-1.5 rounded-md border border-sky-800 bg-sky-950/40 pr-1 pl-1.5 text-xs text-zinc-200">
      <FileText size={12} aria-hidden className="shrink-0 text-zinc-400" />
      <span className="shrink-0">{segments[segments.length - 1]}</span>
      <span className="shrink-0 text-zinc-400">{chipRange(comment)}</span>
      <span className="min-w-0 truncate text-zinc-400">{commentSnippet(comment.body)}</span>
      <button
        type="button"
        aria-label="Remove from chat"
        onClick={() => dispatch({ type: "setInComposer", id: comment.id, inComposer: false })}
        className="flex h-5 w-5 shrink-0 items-center justify-center rounded text-zinc-400 hover:bg-zinc-700 hover:text-zinc-100"
      >
        <X size={11} aria-hidden />
      </button>
    </li>
  );
}
