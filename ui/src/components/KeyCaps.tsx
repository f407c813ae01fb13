// The caps of a keyboard command's shortcut: "⌘" and "⇧" as small key icons, text caps otherwise.
import { Command, ArrowBigUp } from "lucide-react";
import { keyCaps, type CommandKey } from "../lib/keyboardCommands";

export function KeyCaps({ command }: { command: CommandKey }) {
  const caps = keyCaps(command);
  if (caps.length === 0) return null;
  return (
    <span className="ml-2 inline-flex items-center gap-0.5" aria-label={caps.join(" ")}>
      {caps.map((cap, index) => (
        <kbd
          key={index}
          aria-hidden
          className="inline-flex h-4 min-w-4 items-center justify-center rounded border border-zinc-600 bg-zinc-800 px-1 font-sans text-[10px] leading-none text-zinc-300"
        >
          {cap === "⌘" ? <Command size={10} /> : cap === "⇧" ? <ArrowBigUp size={10} /> : cap}
        </kbd>
      ))}
    </span>
  );
}
