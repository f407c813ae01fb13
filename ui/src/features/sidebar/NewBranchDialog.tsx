// Asks for a name: the branch of a new worktree, a worktree's new branch or a thread's new name. Enter or the
// confirm button confirms, Escape, a click outside or "Cancel" cancels (not while the branch is being created);
// a failure keeps the dialog open with the error under the field.
import { Dialog } from "radix-ui";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/errors";
import { Button } from "../../components/Button";

export function NewBranchDialog({
  initialName,
  onConfirm,
  onClose,
  title = "New branch",
  busyText = "Creating branch…",
  label = "Branch name",
  hint = "Please provide a new branch name (Press 'Enter' to confirm or 'Escape' to cancel)",
  confirmLabel = "Create branch",
}: {
  confirmLabel?: string;
  initialName: string;
  title?: string;
  busyText?: string;
  label?: string;
  hint?: string;
  onConfirm: (branch: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initialName);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const confirm = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    try {
      await onConfirm(name);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && !busy && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed top-1/3 left-1/2 z-50 w-[min(440px,calc(100vw-32px))] -translate-x-1/2 rounded-xl border border-zinc-800 bg-zinc-900 p-4 shadow-2xl"
        >
          <Dialog.Title className="mb-2 text-sm font-medium">{title}</Dialog.Title>
          <input
            ref={input}
            value={name}
            placeholder={label}
            aria-label={label}
            disabled={busy}
            onChange={(event) => setName(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                void confirm();
              }
            }}
            className="h-9 w-full rounded-md border border-zinc-700 bg-zinc-950 px-2.5 font-mono text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500"
          />
          <p className="mt-2 text-xs text-zinc-400">
            {busy ? busyText : hint}
          </p>
          {error && (
            <p role="alert" className="mt-2 text-xs text-red-400">
              {error}
            </p>
          )}
          <div className="mt-4 flex justify-end gap-2">
            <Button disabled={busy} onClick={onClose}>
              Cancel
            </Button>
            <Button variant="primary" disabled={busy || !name.trim()} onClick={() => void confirm()}>
              {confirmLabel}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
