// The pull-request dialog: the user's title and description (prefilled from the branch's commit subjects,
// or the generated texts when the account service answers), the commit message for tracked changes and
// the untracked files the user may add. It runs the raise flow and shows its failure with what to do;
// after a push that succeeded it offers to retry only the creation.
import { Loader2 } from "lucide-react";
import { Dialog } from "radix-ui";
import { useEffect, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { generatePullRequestDetails, getGitStatus } from "../../bridge/commands";
import { Button } from "../../components/Button";
import { failureAdvice, splitChanges } from "./pullRequestModel";
import { prefillTexts, RaiseError, type PullRequestTexts, type RaiseOutcome, type RaiseRequest } from "./raisePullRequest";

export type PullRequestDialogMode =
  // The whole flow, started by the user.
  | { kind: "raise"; workspaceId: string; threadId: string | null; existingNumber: number | null }
  // Only the texts, asked by the flow when nothing generated them (`answer` null: not opened).
  | { kind: "ask"; workspaceId: string; prefill: PullRequestTexts; answer: (texts: PullRequestTexts | null) => void };

interface Changes {
  tracked: number;
  untracked: string[];
}

type Phase = { kind: "form" } | { kind: "running" } | { kind: "failed"; message: string; pushed: boolean } | { kind: "nothing"; noBase: string | null };

const field = "w-full rounded-md border border-zinc-700 bg-zinc-950 px-2 py-1.5 text-sm text-zinc-100 outline-none placeholder:text-zinc-600 focus:border-zinc-500";

export function PullRequestDialog({
  mode,
  accountTexts,
  onClose,
  raise,
}: {
  mode: PullRequestDialogMode;
  accountTexts: boolean;
  onClose: () => void;
  raise: (request: RaiseRequest) => Promise<RaiseOutcome>;
}) {
  const [title, setTitle] = useState(mode.kind === "ask" ? mode.prefill.title : "");
  const [description, setDescription] = useState(mode.kind === "ask" ? mode.prefill.description : "");
  const [commitMessage, setCommitMessage] = useState("");
  const [addUntracked, setAddUntracked] = useState<Set<string>>(new Set());
  const [phase, setPhase] = useState<Phase>({ kind: "form" });
  // Whether the user has edited the title or description: generated texts then replace nothing.
  const touched = useRef(false);
  const updating = mode.kind === "raise" && mode.existingNumber != null;

  const changes = useRaisePrefill(mode, accountTexts, updating, touched, setTitle, setDescription);

  const close = () => {
    if (phase.kind === "running") return;
    if (mode.kind === "ask") mode.answer(null);
    onClose();
  };

  const run = async (createOnly: boolean) => {
    const texts = { title: title.trim(), description: description.trim() };
    if (mode.kind === "ask") {
      mode.answer(texts);
      onClose();
      return;
    }
    setPhase({ kind: "running" });
    try {
      const outcome = await raise({ texts, commitMessage: commitMessage.trim() || null, addUntracked: [...addUntracked], createOnly });
      if (outcome.kind === "nothing") setPhase({ kind: "nothing", noBase: outcome.noBase ?? null });
      else onClose();
    } catch (error) {
      const pushed = error instanceof RaiseError ? error.pushed : createOnly;
      setPhase({ kind: "failed", message: error instanceof Error ? error.message : String(error), pushed });
    }
  };

  const canSubmit = updating || title.trim().length > 0;
  return (
    <Dialog.Root open onOpenChange={(open) => !open && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/60" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[85vh] w-[min(560px,92vw)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-y-auto rounded-lg border border-zinc-700 bg-zinc-900 p-4 text-sm text-zinc-200 shadow-xl"
        >
          <Dialog.Title className="text-base font-medium text-zinc-100">
            {updating ? `Push to pull request #${mode.kind === "raise" ? mode.existingNumber : ""}` : "Create pull request"}
          </Dialog.Title>
          <PhaseNotice phase={phase} />
          {!updating && (
            <>
              <label className="flex flex-col gap-1 text-xs text-zinc-400">
                Title
                <input
                  className={field}
                  value={title}
                  autoFocus
                  onChange={(event) => {
                    touched.current = true;
                    setTitle(event.target.value);
                  }}
                  placeholder="What this branch changes"
                />
              </label>
              <label className="flex flex-col gap-1 text-xs text-zinc-400">
                Description
                <textarea
                  className={`${field} min-h-28 resize-y`}
                  value={description}
                  onChange={(event) => {
                    touched.current = true;
                    setDescription(event.target.value);
                  }}
                  placeholder="Why, and how to check it"
                />
              </label>
            </>
          )}
          {mode.kind === "raise" && changes && changes.tracked > 0 && !(phase.kind === "failed" && phase.pushed) && (
            <label className="flex flex-col gap-1 text-xs text-zinc-400">
              {`Commit message for ${changes.tracked} changed ${changes.tracked === 1 ? "file" : "files"}`}
              <input className={field} value={commitMessage} onChange={(event) => setCommitMessage(event.target.value)} placeholder="Generated, or “Work in progress”" />
            </label>
          )}
          {mode.kind === "raise" && changes && changes.untracked.length > 0 && !(phase.kind === "failed" && phase.pushed) && (
            <UntrackedFiles paths={changes.untracked} chosen={addUntracked} onChange={setAddUntracked} />
          )}
          <div className="flex justify-end gap-2">
            <Button variant="ghost" onClick={close} disabled={phase.kind === "running"}>
              Cancel
            </Button>
            {phase.kind === "failed" && phase.pushed ? (
              <Button variant="primary" disabled={!canSubmit} onClick={() => void run(true)}>
                Retry creating the pull request
              </Button>
            ) : (
              <Button variant="primary" disabled={!canSubmit || phase.kind === "running"} onClick={() => void run(false)}>
                {phase.kind === "running" && <Loader2 size={14} className="mr-1 inline animate-spin" />}
                {updating ? "Push" : "Create pull request"}
              </Button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The branch's changes, and the texts prefilled for a raise: the commit subjects first, then the account
// service's generated texts where it answers and the user has not edited them. An update of an open pull
// request needs no texts.
function useRaisePrefill(
  mode: PullRequestDialogMode,
  accountTexts: boolean,
  updating: boolean,
  touched: RefObject<boolean>,
  setTitle: Dispatch<SetStateAction<string>>,
  setDescription: Dispatch<SetStateAction<string>>,
): Changes | null {
  const [changes, setChanges] = useState<Changes | null>(null);
  useEffect(() => {
    if (mode.kind !== "raise") return;
    let stale = false;
    void (async () => {
      const status = await getGitStatus(mode.workspaceId).catch(() => null);
      if (stale) return;
      if (status) {
        const split = splitChanges(status);
        setChanges({ tracked: split.staged.length + split.trackedUnstaged.length, untracked: split.untracked });
      }
      if (updating) return;
      const prefill = await prefillTexts(mode.workspaceId, status?.branchName ?? "");
      if (stale) return;
      setTitle((current) => current || prefill.title);
      setDescription((current) => current || prefill.description);
      // The account service's texts, when it is there, replace the prefill the user has not edited.
      if (!accountTexts) return;
      const generated = await generatePullRequestDetails(mode.workspaceId, mode.threadId).catch(() => null);
      if (stale || touched.current || !generated?.title?.trim()) return;
      setTitle(generated.title.trim());
      setDescription(generated.description?.trim() ?? "");
    })();
    return () => {
      stale = true;
    };
  }, [mode, accountTexts, updating]);
  return changes;
}

// A failed raise with what to do (and, after a push that succeeded, that the branch was pushed), or a branch
// with nothing to ship.
function PhaseNotice({ phase }: { phase: Phase }) {
  const advice = phase.kind === "failed" ? failureAdvice(phase.message) : "";
  return (
    <>
      {phase.kind === "failed" && (
        <div role="alert" className="rounded-md border border-red-900 bg-red-950/40 p-2 text-xs text-red-200">
          {phase.pushed && <p className="mb-1 font-medium">The branch was pushed, but the pull request was not created.</p>}
          <p className="whitespace-pre-wrap break-words">{phase.message}</p>
          {advice && <p className="mt-1 text-red-100">{advice}</p>}
        </div>
      )}
      {phase.kind === "nothing" && (
        <p role="status" className="rounded-md border border-zinc-700 bg-zinc-950 p-2 text-xs text-zinc-300">
          {phase.noBase ?? "Nothing to open a pull request with: this branch has no commits that its base branch lacks."}
        </p>
      )}
    </>
  );
}

// The untracked files, unticked: only the ticked ones are committed.
function UntrackedFiles({ paths, chosen, onChange }: { paths: string[]; chosen: Set<string>; onChange: Dispatch<SetStateAction<Set<string>>> }) {
  return (
    <fieldset className="rounded-md border border-zinc-800 p-2 text-xs">
      <legend className="px-1 text-zinc-400">Untracked files (not committed unless you tick them)</legend>
      <ul className="max-h-32 space-y-1 overflow-y-auto">
        {paths.map((path) => (
          <li key={path}>
            <label className="flex items-center gap-2 font-mono text-zinc-300">
              <input
                type="checkbox"
                checked={chosen.has(path)}
                onChange={(event) =>
                  onChange((current) => {
                    const next = new Set(current);
                    if (event.target.checked) next.add(path);
                    else next.delete(path);
                    return next;
                  })
                }
              />
              {path}
            </label>
          </li>
        ))}
      </ul>
    </fieldset>
  );
}

