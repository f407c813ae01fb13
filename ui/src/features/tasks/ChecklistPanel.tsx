// The "Checks" tab: the verification items of the active workspace's last supervisor answer, the user's own
// checks (added, ticked, removed here), the handoff switch, the pull-request button and the review
// comments held back because their authors cannot write to the repository.
import { CheckCircle2, Circle, CircleSlash, Loader2, Trash2, XCircle } from "lucide-react";
import { useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorText } from "../../bridge/errors";
import { Switch } from "../../components/Switch";
import { toast } from "../../services/toaster";
import { checkMark, type CheckMark, type PrComment, type VerificationItem } from "./supervisorModel";

const MARKS: Record<CheckMark, { icon: ReactNode; label: string }> = {
  passed: { icon: <CheckCircle2 size={14} className="text-emerald-400" />, label: "Passed" },
  running: { icon: <Loader2 size={14} className="animate-spin text-sky-400" />, label: "In progress" },
  failed: { icon: <XCircle size={14} className="text-red-400" />, label: "Failed" },
  blocked: { icon: <CircleSlash size={14} className="text-amber-400" />, label: "Blocked" },
  pending: { icon: <Circle size={14} className="text-zinc-500" />, label: "Pending" },
};

export interface ChecklistPanelProps {
  items: VerificationItem[];
  handoff: boolean;
  onHandoff: (on: boolean) => void;
  isWorktree: boolean;
  onAdd: (description: string) => void;
  onToggle: (id: string) => void;
  onRemove: (id: string) => void;
  heldComments: PrComment[];
  onSendHeld: (id: number) => Promise<void>;
  onDismissHeld: (id: number) => void;
  pullRequest: ReactNode;
}

export function ChecklistPanel(props: ChecklistPanelProps) {
  const [draft, setDraft] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || !draft.trim()) return;
    event.preventDefault();
    props.onAdd(draft.trim());
    setDraft("");
    input.current?.focus();
  };
  return (
    <div className="flex min-h-0 flex-1 flex-col overflow-y-auto text-xs" data-testid="checklist-panel">
      <div className="flex flex-wrap items-center gap-2 border-b border-zinc-800 px-3 py-2">
        {props.isWorktree && (
          <label className="flex items-center gap-2 text-zinc-300">
            <Switch label="Handoff" checked={props.handoff} onCheckedChange={props.onHandoff} />
            Handoff
          </label>
        )}
        <div className="ml-auto flex justify-end">{props.pullRequest}</div>
      </div>
      {props.heldComments.length > 0 && (
        <section aria-label="Held pull-request comments" className="border-b border-zinc-800 px-3 py-2">
          <h3 className="mb-1 font-medium text-amber-300">Comments not sent to the agent</h3>
          <p className="mb-2 text-zinc-500">Their authors have no write access to the repository. Read them before you send one.</p>
          <ul className="space-y-2">
            {props.heldComments.map((comment) => (
              <HeldComment key={comment.id} comment={comment} onSend={() => props.onSendHeld(comment.id)} onDismiss={() => props.onDismissHeld(comment.id)} />
            ))}
          </ul>
        </section>
      )}
      {props.items.length === 0 && (
        <p className="px-3 py-3 leading-relaxed text-zinc-500">
          {props.handoff && props.isWorktree
            ? "The supervisor's checks for this task will appear here after its first answer. Add your own below."
            : "Checks you add here stay with this branch; the supervisor adds its own to a task's branch while Handoff is on."}
        </p>
      )}
      <ul aria-label="Checks" className="divide-y divide-zinc-800/60">
        {props.items.map((item) => {
          const mark = MARKS[checkMark(item.status)];
          const isUser = item.source === "user";
          return (
            <li key={item.id} className="group flex items-start gap-2 px-3 py-2" data-check-status={checkMark(item.status)}>
              {isUser ? (
                <button
                  type="button"
                  aria-label={item.status === "passed" ? "Mark as pending" : "Mark as done"}
                  onClick={() => props.onToggle(item.id)}
                  className="mt-0.5 rounded outline-none focus-visible:ring-2 focus-visible:ring-zinc-500"
                >
                  {mark.icon}
                </button>
              ) : (
                <span className="mt-0.5" title={mark.label} aria-label={mark.label}>
                  {mark.icon}
                </span>
              )}
              <div className="min-w-0 flex-1">
                <p className="break-words text-zinc-200">{item.description}</p>
                {item.command && <code className="mt-1 block truncate rounded bg-zinc-900 px-1.5 py-0.5 font-mono text-[11px] text-zinc-400">{item.command}</code>}
              </div>
              {isUser && (
                <button
                  type="button"
                  aria-label="Remove check"
                  onClick={() => props.onRemove(item.id)}
                  className="rounded p-0.5 text-zinc-500 opacity-0 outline-none group-hover:opacity-100 hover:text-zinc-200 focus-visible:opacity-100 focus-visible:ring-2 focus-visible:ring-zinc-500"
                >
                  <Trash2 size={13} />
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <div className="px-3 py-2">
        <input
          ref={input}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={onKeyDown}
          placeholder="Add a check…"
          aria-label="Add a check"
          className="h-7 w-full rounded-md border border-zinc-800 bg-zinc-950 px-2 text-xs text-zinc-200 outline-none placeholder:text-zinc-600 focus:border-zinc-600"
        />
      </div>
    </div>
  );
}

function HeldComment({ comment, onSend, onDismiss }: { comment: PrComment; onSend: () => Promise<void>; onDismiss: () => void }) {
  const [sending, setSending] = useState(false);
  const where = comment.path ? `${comment.path}${comment.line ? `:${comment.line}` : ""}` : "Conversation";
  return (
    <li className="rounded-md border border-zinc-800 bg-zinc-900/60 p-2" data-testid="held-comment">
      <p className="text-zinc-400">
        <span className="font-medium text-zinc-200">{comment.author?.login ?? "unknown"}</span> · {where}
      </p>
      {/* Shown as plain text: a comment's markup never runs in the page. */}
      <p className="mt-1 max-h-32 overflow-y-auto whitespace-pre-wrap break-words text-zinc-300">{comment.body}</p>
      <div className="mt-2 flex gap-2">
        <button
          type="button"
          disabled={sending}
          onClick={() => {
            setSending(true);
            onSend()
              .catch((error) => toast.error("Couldn't send the comment", { description: errorText(error) }))
              .finally(() => setSending(false));
          }}
          className="h-6 rounded-md border border-zinc-700 px-2 text-zinc-200 hover:bg-zinc-800 disabled:opacity-50"
        >
          Send to agent
        </button>
        <button type="button" onClick={onDismiss} className="h-6 rounded-md px-2 text-zinc-500 hover:text-zinc-300">
          Dismiss
        </button>
      </div>
    </li>
  );
}
