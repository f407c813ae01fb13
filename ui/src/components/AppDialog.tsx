// Confirm and alert dialogs for any view. Requests join one first-in-first-out queue and are shown one
// at a time; each answers a promise. A confirm resolves true only through its OK button: Escape and
// clicks outside do not dismiss it.

import { AlertDialog, VisuallyHidden } from "radix-ui";
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { Button } from "./Button";

export interface ConfirmOptions {
  title: string;
  message?: ReactNode;
  okLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
}

export interface AlertOptions {
  title?: string;
  message: ReactNode;
}

// A one-line text request: answers the trimmed text, or null when cancelled or left empty.
export interface PromptOptions {
  title: string;
  message?: ReactNode;
  label: string;
  placeholder?: string;
  okLabel?: string;
}

export interface AppDialog {
  confirm: (options: ConfirmOptions) => Promise<boolean>;
  alert: (options: AlertOptions | string) => Promise<void>;
  prompt: (options: PromptOptions) => Promise<string | null>;
}

type Request =
  | { id: number; kind: "confirm"; options: ConfirmOptions; resolve: (ok: boolean) => void }
  | { id: number; kind: "alert"; options: AlertOptions; resolve: () => void }
  | { id: number; kind: "prompt"; options: PromptOptions; resolve: (text: string | null) => void };

const AppDialogContext = createContext<AppDialog | null>(null);

export function useAppDialog(): AppDialog {
  const dialog = useContext(AppDialogContext);
  if (!dialog) throw new Error("useAppDialog must be used within AppDialogProvider");
  return dialog;
}

export function AppDialogProvider({ children }: { children: ReactNode }) {
  const [queue, setQueue] = useState<Request[]>([]);
  const nextId = useRef(0);

  const enqueue = useCallback((request: Request) => setQueue((current) => [...current, request]), []);

  const confirm = useCallback(
    (options: ConfirmOptions) =>
      new Promise<boolean>((resolve) => enqueue({ id: (nextId.current += 1), kind: "confirm", options, resolve })),
    [enqueue],
  );
  const alert = useCallback(
    (options: AlertOptions | string) =>
      new Promise<void>((resolve) =>
        enqueue({
          id: (nextId.current += 1),
          kind: "alert",
          options: typeof options === "string" ? { message: options } : options,
          resolve,
        }),
      ),
    [enqueue],
  );

  const prompt = useCallback(
    (options: PromptOptions) =>
      new Promise<string | null>((resolve) => enqueue({ id: (nextId.current += 1), kind: "prompt", options, resolve })),
    [enqueue],
  );
  const [text, setText] = useState("");

  const current = queue[0];
  const settle = (ok: boolean) => {
    if (!current) return;
    if (current.kind === "confirm") current.resolve(ok);
    else if (current.kind === "prompt") current.resolve(ok && text.trim() ? text.trim() : null);
    else current.resolve();
    setText("");
    setQueue((rest) => rest.filter((request) => request.id !== current.id));
  };

  const value = useMemo(() => ({ confirm, alert, prompt }), [confirm, alert, prompt]);
  return (
    <AppDialogContext.Provider value={value}>
      {children}
      {current && (
        <AlertDialog.Root key={current.id} open onOpenChange={(open) => !open && current.kind !== "confirm" && settle(false)}>
          <AlertDialog.Portal>
            <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
            <AlertDialog.Content
              onEscapeKeyDown={(event) => current.kind === "confirm" && event.preventDefault()}
              className="fixed top-1/2 left-1/2 z-50 w-[min(420px,calc(100vw-32px))] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-zinc-800 bg-zinc-900 p-5 shadow-2xl"
            >
              {current.options.title ? (
                <AlertDialog.Title className="text-base font-semibold text-zinc-100">{current.options.title}</AlertDialog.Title>
              ) : (
                <VisuallyHidden.Root asChild>
                  <AlertDialog.Title>Notice</AlertDialog.Title>
                </VisuallyHidden.Root>
              )}
              <AlertDialog.Description asChild>
                <div className="mt-2 text-sm whitespace-pre-line text-zinc-300">{current.options.message}</div>
              </AlertDialog.Description>
              {current.kind === "prompt" && (
                <form
                  id="app-dialog-prompt"
                  className="mt-3"
                  onSubmit={(event) => {
                    event.preventDefault();
                    settle(true);
                  }}
                >
                  <input
                    autoFocus
                    aria-label={current.options.label}
                    placeholder={current.options.placeholder}
                    value={text}
                    onChange={(event) => setText(event.target.value)}
                    spellCheck={false}
                    className="w-full rounded-md border border-zinc-700 bg-zinc-950 px-2.5 py-1.5 font-mono text-sm text-zinc-100 outline-none focus:border-zinc-500"
                  />
                </form>
              )}
              <div className="mt-5 flex justify-end gap-2">
                {current.kind === "prompt" ? (
                  <>
                    <Button onClick={() => settle(false)}>Cancel</Button>
                    <Button variant="primary" type="submit" form="app-dialog-prompt" disabled={!text.trim()}>
                      {current.options.okLabel ?? "OK"}
                    </Button>
                  </>
                ) : current.kind === "confirm" ? (
                  <>
                    <AlertDialog.Cancel asChild>
                      <Button onClick={() => settle(false)}>{current.options.cancelLabel ?? "Cancel"}</Button>
                    </AlertDialog.Cancel>
                    <AlertDialog.Action asChild>
                      <Button variant={current.options.destructive ? "destructive" : "primary"} onClick={() => settle(true)}>
                        {current.options.okLabel ?? "OK"}
                      </Button>
                    </AlertDialog.Action>
                  </>
                ) : (
                  <AlertDialog.Action asChild>
                    <Button variant="primary" onClick={() => settle(false)}>
                      OK
                    </Button>
                  </AlertDialog.Action>
                )}
              </div>
            </AlertDialog.Content>
          </AlertDialog.Portal>
        </AlertDialog.Root>
      )}
    </AppDialogContext.Provider>
  );
}
