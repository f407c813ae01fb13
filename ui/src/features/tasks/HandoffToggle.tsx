// The composer's "Handoff" toggle: while on, the agent-loop service supervises the task's agent (it may
// rewrite a message before the agent sees it and answers each finished turn with a follow-up).
import { Handshake } from "lucide-react";
import { Tooltip } from "../../components/Tooltip";

export function HandoffToggle({ on, disabled, onChange }: { on: boolean; disabled: boolean; onChange: (on: boolean) => void }) {
  return (
    <Tooltip content={on ? "Handoff mode on" : "Handoff mode off"}>
      <button
        type="button"
        aria-label={on ? "Handoff on" : "Handoff off"}
        aria-pressed={on}
        disabled={disabled}
        onClick={() => onChange(!on)}
        className={`flex h-7 items-center gap-1 rounded-md px-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50 ${
          on ? "bg-emerald-500/15 text-emerald-300" : "text-zinc-400 hover:bg-zinc-800 hover:text-zinc-100"
        }`}
      >
        <Handshake size={13} aria-hidden />
        Handoff
      </button>
    </Tooltip>
  );
}
