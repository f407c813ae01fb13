// The message box at the bottom of the thread view and on the home page. Sending arrives with the
// thread store; until then it keeps what is typed.
import { ArrowUp } from "lucide-react";
import { forwardRef, useState } from "react";
import { Button } from "../../components/Button";

export const Composer = forwardRef<HTMLTextAreaElement, { placeholder: string }>(function Composer({ placeholder }, ref) {
  const [text, setText] = useState("");
  return (
    <div className="rounded-xl border border-zinc-800 bg-zinc-900 p-2 shadow-sm focus-within:border-zinc-600">
      <textarea
        ref={ref}
        aria-label="Message"
        rows={3}
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        className="block w-full resize-none bg-transparent px-1.5 py-1 text-sm outline-none placeholder:text-zinc-500"
      />
      <div className="flex justify-end">
        <Button size="icon" variant="primary" aria-label="Send" disabled>
          <ArrowUp size={14} aria-hidden />
        </Button>
      </div>
    </div>
  );
});
