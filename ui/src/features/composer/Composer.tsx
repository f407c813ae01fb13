// The message box at the bottom of the thread view and on the home page. Enter sends (Shift+Enter
// starts a new line); the draft is cleared only when the send was accepted.
import { ArrowUp, Square } from "lucide-react";
import { forwardRef, useState } from "react";
import { Button } from "../../components/Button";

export interface ComposerProps {
  placeholder: string;
  // Answers false when the text was not accepted (the draft stays).
  onSend?: (text: string) => boolean;
  isProcessing?: boolean;
  onStop?: () => void;
}

export const Composer = forwardRef<HTMLTextAreaElement, ComposerProps>(function Composer({ placeholder, onSend, isProcessing, onStop }, ref) {
  const [text, setText] = useState("");
  const send = () => {
    if (!onSend || !text.trim()) return;
    if (onSend(text)) setText("");
  };
  return (
    <div className="rounded-xl border border-zinc-800 bg-zinc-900 p-2 shadow-sm focus-within:border-zinc-600">
      <textarea
        ref={ref}
        aria-label="Message"
        rows={3}
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            send();
          }
        }}
        className="block w-full resize-none bg-transparent px-1.5 py-1 text-sm outline-none placeholder:text-zinc-500"
      />
      <div className="flex justify-end gap-1.5">
        {isProcessing && onStop && (
          <Button size="icon" aria-label="Stop" onClick={onStop}>
            <Square size={12} aria-hidden />
          </Button>
        )}
        <Button size="icon" variant="primary" aria-label="Send" disabled={!onSend || !text.trim()} onClick={send}>
          <ArrowUp size={14} aria-hidden />
        </Button>
      </div>
    </div>
  );
});
