// The requests of the workspace on screen that wait for the user's decision, one card each, above the
// composer. A request is answered only by a click on its own card, or Enter while that card itself
// has the keyboard focus; one whose agent is gone can be dismissed.
import { CircleHelp, FileText, SquareTerminal } from "lucide-react";
import { useState } from "react";
import { errorText } from "../../bridge/errors";
import { Button } from "../../components/Button";
import { Tooltip } from "../../components/Tooltip";
import { approvalCard } from "./approvals";
import { asText, type FileChange } from "./threadItems";
import { findItem, type ApprovalRequest } from "./threadReducer";
import { useThreadState } from "./ThreadsProvider";

export interface ApprovalActions {
  decide: (request: ApprovalRequest, decision: "accept" | "decline") => Promise<void>;
  remember: (request: ApprovalRequest, tokens: string[]) => Promise<void>;
  dismiss: (request: ApprovalRequest) => void;
  isStale: (request: ApprovalRequest) => boolean;
}

const ICONS = { command: SquareTerminal, files: FileText, generic: CircleHelp };

// The changes of the item a request is about (a Codex file change names only its item).
function useItemChanges(request: ApprovalRequest): FileChange[] | undefined {
  const threadId = asText(request.params?.threadId);
  const itemId = asText(request.params?.itemId);
  return useThreadState((state) => {
    if (!threadId || !itemId) return undefined;
    const item = findItem(state.itemsByThread[threadId], itemId);
    return item?.kind === "tool" ? item.changes : undefined;
  });
}

function ApprovalCardView({ request, actions }: { request: ApprovalRequest; actions: ApprovalActions }) {
  const card = approvalCard(request, useItemChanges(request));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const Icon = ICONS[card.kind];
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };
  const accept = () => void run(() => actions.decide(request, "accept"));
  const canDismiss = error !== null || actions.isStale(request);
  return (
    <div
      role="alert"
      tabIndex={0}
      aria-label={card.title}
      data-testid="approval-card"
      onKeyDown={(event) => {
        if (event.key === "Enter" && event.target === event.currentTarget && !busy) {
          event.preventDefault();
          accept();
        }
      }}
      className="rounded-lg border border-amber-500/40 bg-zinc-900 p-3 outline-none focus-visible:ring-2 focus-visible:ring-amber-400"
    >
      <div className="flex items-start gap-2">
        <Icon size={16} aria-hidden className="mt-0.5 shrink-0 text-amber-300" />
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium text-zinc-100">{card.title}</p>
          {card.subtitle && <p className="text-xs text-zinc-400">{card.subtitle}</p>}
          {card.detail && (
            <pre
              data-testid="approval-detail"
              className="mt-2 max-h-48 overflow-auto rounded border border-zinc-800 bg-zinc-950 p-2 font-mono text-xs whitespace-pre-wrap text-zinc-200 [overflow-wrap:anywhere]"
            >
              {card.detail}
            </pre>
          )}
          {card.files && (
            <ul data-testid="approval-files" className="mt-2 max-h-40 space-y-0.5 overflow-auto rounded border border-zinc-800 bg-zinc-950 p-2 font-mono text-xs">
              {card.files.map((file) => (
                <li key={file.path} className="flex items-baseline gap-2">
                  <span className="min-w-0 flex-1 truncate text-zinc-200" title={file.path}>
                    {file.path}
                  </span>
                  {(file.added > 0 || file.removed > 0) && (
                    <span className="shrink-0">
                      <span className="text-emerald-400">+{file.added}</span> <span className="text-red-400">−{file.removed}</span>
                    </span>
                  )}
                </li>
              ))}
            </ul>
          )}
          {error && <p className="mt-2 text-xs text-red-300">{error}</p>}
        </div>
      </div>
      <div className="mt-2 flex justify-end gap-2">
        {canDismiss && (
          <Button size="sm" variant="ghost" disabled={busy && !error} onClick={() => actions.dismiss(request)}>
            Dismiss
          </Button>
        )}
        <Button size="sm" variant="ghost" disabled={busy} onClick={() => void run(() => actions.decide(request, "decline"))}>
          Decline
        </Button>
        {card.command && (
          <Tooltip content={`Allow commands that start with ${card.command.preview}`}>
            <Button size="sm" disabled={busy} onClick={() => void run(() => actions.remember(request, card.command!.tokens))}>
              Always allow
            </Button>
          </Tooltip>
        )}
        <Button size="sm" variant="primary" disabled={busy} onClick={accept}>
          Allow <kbd className="text-[10px] opacity-60">↵</kbd>
        </Button>
      </div>
    </div>
  );
}

export function ApprovalBar({ approvals, actions }: { approvals: ApprovalRequest[]; actions: ApprovalActions }) {
  if (approvals.length === 0) return null;
  return (
    <div aria-live="assertive" aria-label="Approvals" className="flex flex-col gap-2 px-3 pt-2">
      {approvals.map((request) => (
        <ApprovalCardView key={`${request.workspace_id}:${request.request_id}`} request={request} actions={actions} />
      ))}
    </div>
  );
}
