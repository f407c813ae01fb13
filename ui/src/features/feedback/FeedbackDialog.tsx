// The feedback dialog: a text and any number of images, sent by the backend to the feedback endpoint. A
// failure keeps the dialog open with the text and images as they were. Analytics learns only that
// feedback was sent and how many images it had.
import { Dialog } from "radix-ui";
import { ImagePlus, Loader2 } from "lucide-react";
import { useRef, useState } from "react";
import { submitFeedback } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { Button } from "../../components/Button";
import { useAppDialog } from "../../components/AppDialog";
import { trackFeedbackSubmitted, useAnalytics } from "../../services/analytics";
import { debugEntryId, type DebugEntry } from "../../services/debugLog";
import { useHelpLinks } from "../../services/helpLinks";
import { isMacPlatform } from "../../lib/keyboardCommands";

export const FEEDBACK_INVITATION = "Tell us what works and what doesn't. Every message is read.";
const PLACEHOLDER = "Tell us about your experience, bugs you've found, or features you'd like to see...";

export function readImageFile(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("Invalid image payload")));
    reader.onerror = () => reject(new Error("Failed to read image file"));
    reader.readAsDataURL(file);
  });
}

export function FeedbackDialog({ onClose, addDebugEntry }: { onClose: () => void; addDebugEntry?: (entry: DebugEntry) => void }) {
  const [text, setText] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const textBox = useRef<HTMLTextAreaElement>(null);
  const dialog = useAppDialog();
  const analytics = useAnalytics();
  // The contact line, when the build names an address.
  const { contact } = useHelpLinks();

  const send = async () => {
    const message = text.trim();
    if (!message || sending) return;
    setSending(true);
    trackFeedbackSubmitted(analytics, { images: images.length });
    addDebugEntry?.({ id: debugEntryId("client", "feedback/submit"), timestamp: Date.now(), source: "client", label: "feedback/submit", payload: JSON.stringify({ message, imageCount: images.length }) });
    try {
      await submitFeedback(message, images);
      onClose();
    } catch (error) {
      console.error("Failed to submit feedback:", error);
      void dialog.alert(`Failed to submit feedback: ${errorText(error)}`);
    } finally {
      setSending(false);
    }
  };

  const attach = async (files: FileList | null) => {
    const chosen = Array.from(files ?? []);
    if (fileInput.current) fileInput.current.value = "";
    if (chosen.length === 0) return;
    try {
      const read = await Promise.all(chosen.map(readImageFile));
      setImages((current) => [...current, ...read]);
    } catch (error) {
      void dialog.alert(`Failed to attach images: ${errorText(error)}`);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          aria-describedby="feedback-invitation"
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            textBox.current?.focus();
          }}
          className="fixed top-1/4 left-1/2 z-50 w-[min(520px,calc(100vw-32px))] -translate-x-1/2 rounded-xl border border-zinc-800 bg-zinc-900 p-4 shadow-2xl"
        >
          <Dialog.Title className="text-sm font-medium">Feedback</Dialog.Title>
          <p id="feedback-invitation" className="mt-1 text-xs text-zinc-400">
            {FEEDBACK_INVITATION}
            {contact && <> You can also write to {contact}.</>}
          </p>
          <textarea
            ref={textBox}
            value={text}
            placeholder={PLACEHOLDER}
            aria-label="Feedback"
            onChange={(event) => setText(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") {
                event.preventDefault();
                onClose();
              } else if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
                event.preventDefault();
                void send();
              }
            }}
            className="mt-3 h-36 w-full resize-none rounded-md border border-zinc-700 bg-zinc-950 p-2.5 text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500"
          />
          <div className="mt-3 flex items-center justify-between gap-2">
            <div className="flex items-center gap-2">
              <input ref={fileInput} type="file" accept="image/*" multiple hidden data-testid="feedback-images" onChange={(event) => void attach(event.target.files)} />
              <Button size="sm" variant="ghost" onClick={() => fileInput.current?.click()}>
                <ImagePlus size={14} aria-hidden /> Attach images{images.length > 0 && ` (${images.length})`}
              </Button>
              {images.length > 0 && (
                <Button size="sm" variant="ghost" onClick={() => setImages([])}>
                  Clear
                </Button>
              )}
            </div>
            <div className="flex gap-2">
              <Button onClick={onClose}>Cancel</Button>
              <Button variant="primary" disabled={sending || !text.trim()} onClick={() => void send()}>
                {sending ? (
                  <>
                    <Loader2 size={14} className="animate-spin" aria-hidden /> Sending...
                  </>
                ) : (
                  `Send feedback ${isMacPlatform() ? "⌘↵" : "Ctrl ↵"}`
                )}
              </Button>
            </div>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
